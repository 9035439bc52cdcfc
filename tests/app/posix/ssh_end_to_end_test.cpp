// Real SSH clients against the real agent: OpenSSH's ssh-add fills it with
// every key type made by ssh-keygen, kept encrypted across restarts; ssh
// logs into a private sshd on 127.0.0.1 with them, and ssh-keygen -Y,
// PuTTY's plink, paramiko and the ssh2 npm package have them sign.
#include <gtest/gtest.h>

#include "agent/key_store.h"
#include "support/agent_process.h"
#include "support/sshd_server.h"
#include "support/tool_run.h"

TEST(SshEndToEnd, OpenSshAddThenEveryClientSigns)
{
    if (!SshdServer::available())
        GTEST_SKIP() << "sshd is not installed";
    AgentProcess agent;
    std::vector<std::string> with_passphrase = {"--passphrase-file",
                                                write_text(agent, "passphrase.txt", "keep these keys\n")};
    agent.set_extra_args(with_passphrase);
    ASSERT_TRUE(agent.start()) << agent.log_text();
    auto path = [&](const std::string &name) { return (agent.root() / name).string(); };
    struct { const char *name, *type; int bits; } keys[] = {
        {"rsa2048", "rsa", 2048}, {"rsa4096", "rsa", 4096}, {"dsa", "dsa", 0}, {"p256", "ecdsa", 256},
        {"p384", "ecdsa", 384},   {"p521", "ecdsa", 521},   {"ed", "ed25519", 0}, {"ed_2", "ed25519", 0}};
    bool confirm = false;
    std::string authorized;
    for (const auto &k : keys) {
        std::vector<std::string> args = {make_key(agent, k.name, k.type, k.bits)};
        if ((confirm = !confirm))
            args.insert(args.begin(), "-c");  // every other key with the confirm constraint
        ProgramRun added = ssh_add(agent, args);
        EXPECT_EQ(added.status, 0) << k.name << ": " << added.output;
        authorized += read_file_text(path(k.name) + ".pub");
    }
    // Adding a held key again still succeeds.
    EXPECT_EQ(ssh_add(agent, {path("p256")}).status, 0);
    EXPECT_TRUE(has(agent.log_text(), "keyagent: Key exists : id_ECDSA_256_2 ECDSA 256-bit"));
    EXPECT_TRUE(has(agent.log_text(), "keyagent: Add key : id_ED25519_256 ED25519 256-bit"));

    ProgramRun listed = ssh_add(agent, {"-l"});
    EXPECT_EQ(listed.status, 0);
    // An RSA key is offered under three signature names, the others once.
    EXPECT_EQ(count_of(listed.output, "rsa2048 (RSA)"), 3u) << listed.output;
    EXPECT_EQ(count_of(listed.output, "dsa (DSA)"), 1u);
    EXPECT_EQ(count_of(listed.output, "p521 (ECDSA)"), 1u);
    std::string public_keys = ssh_add(agent, {"-L"}).output;
    for (std::string name : {"p384", "ed", "ed_2"}) {
        // -L gives the .pub file's key; -l the size, fingerprint and comment
        // that ssh-keygen shows, after the offered signature name.
        std::string pub = read_file_text(path(name) + ".pub");
        EXPECT_TRUE(has(public_keys, pub.substr(0, pub.find(' ', pub.find(' ') + 1)))) << name;
        std::string shown = run_tool("ssh-keygen -l -f " + path(name) + ".pub").output;
        std::string offered = name == "p384" ? " ecdsa-sha2-nistp384 - " + path(name) + " (ECDSA)"
                                             : " ssh-ed25519 - " + path(name) + " (ED25519)";
        EXPECT_TRUE(has(listed.output, shown.substr(0, shown.find(' ', 4)) + offered)) << shown << listed.output;
    }
    std::string priv = read_file_text(agent.data_dir() + "/" + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), 8u);
    EXPECT_EQ(count_of(priv, "-----BEGIN "), 8u);

    // Without the passphrase the agent starts locked and lists the stored
    // keys with their comments at once; with it, it holds the same keys and
    // signs with them.
    for (bool unlocked : {false, true}) {
        EXPECT_EQ(agent.stop(), 0);
        agent.set_extra_args(unlocked ? with_passphrase : std::vector<std::string>());
        ASSERT_TRUE(agent.start()) << agent.log_text();
        EXPECT_EQ(ssh_add(agent, {"-l"}).output, listed.output);
        EXPECT_EQ(ssh_add(agent, {"-L"}).output, public_keys);
    }
    // Given only the public key, ssh-keygen -Y sign has the agent sign.
    for (const char *name : {"rsa4096", "p521", "ed_2"})
        EXPECT_TRUE(agent_signs_with(agent, path(name))) << name;
    EXPECT_TRUE(has(agent.log_text(), "keyagent: Signature for key: id_ECDSA_521"));
    EXPECT_TRUE(has(agent.log_text(), "keyagent: Signature for key: id_ED25519_256_2"));

    // ssh logs in with each key type; a forwarded agent lists the keys.
    SshdServer sshd(agent.root() / "sshd");
    ASSERT_TRUE(sshd.start(authorized, {"PubkeyAcceptedAlgorithms +ssh-dss"})) << sshd.log();
    // (RSA under each SHA-2 name; the others under the default list and DSA.)
    struct { const char *key, *algorithms; } logins[] = {
        {"rsa2048", "rsa-sha2-512"}, {"rsa2048", "rsa-sha2-256"}, {"dsa", "+ssh-dss"}, {"p256", "+ssh-dss"},
        {"p384", "+ssh-dss"},        {"p521", "+ssh-dss"},        {"ed", "+ssh-dss"}};
    for (const auto &login : logins) {
        std::string word = std::string(login.key) + "-ok";
        std::vector<std::string> options = {"-o", std::string("PubkeyAcceptedAlgorithms=") + login.algorithms, "-o",
                                            "IdentitiesOnly=yes", "-o", "IdentityFile=" + path(login.key) + ".pub"};
        ProgramRun run = run_program(agent, sshd.ssh_args(options, "echo " + word));
        EXPECT_EQ(run.status, 0) << login.key << ": " << run.output << sshd.log();
        EXPECT_TRUE(has(run.output, word)) << login.key;
    }
    std::string log = agent.log_text();
    for (const char *line : {"(as type: rsa-sha2-512,  hash: SHA512)", "(as type: rsa-sha2-256,  hash: SHA256)",
                             "Signing using key id_ED25519_256 (as type: ssh-ed25519,  hash: UNDEF)"})
        EXPECT_TRUE(has(log, line)) << line;
    ProgramRun far =
        run_program(agent, sshd.ssh_args({"-A", "-o", "IdentityFile=" + path("p256") + ".pub"}, "ssh-add -l"));
    EXPECT_EQ(far.status, 0) << far.output;
    EXPECT_TRUE(has(far.output, listed.output)) << far.output;

    // plink authenticates with the agent's keys; the host key is given.
    if (system("command -v plink > /dev/null") == 0) {
        std::string shown = run_tool("ssh-keygen -l -E sha256 -f " + path("sshd/host_key.pub")).output;
        ProgramRun plink = run_program(agent, {"/usr/bin/plink", "-batch", "-ssh", "-agent", "-P",
                                               std::to_string(sshd.port()), "-hostkey",
                                               "SHA256:" + word_after(shown, "SHA256:"),
                                               platform_user_name() + "@127.0.0.1", "echo plink-ok"});
        EXPECT_EQ(plink.status, 0) << plink.output;
        EXPECT_TRUE(has(plink.output, "plink-ok"));
    }
    // paramiko and ssh2 under node list the keys and have each one sign;
    // the project script installs ssh2 into the cache folder when missing.
    std::string scripts = TARNWELL_SOURCE_DIR "/tests/app/posix/";
    std::vector<std::vector<std::string>> clients;
    if (system("/usr/bin/python3 -c 'import paramiko' 2> /dev/null") == 0)
        clients.push_back({"/usr/bin/python3", scripts + "paramiko_check.py"});
    if (system("command -v node > /dev/null") == 0) {
        const char *cache = getenv("XDG_CACHE_HOME");
        std::string modules = (cache && *cache ? std::string(cache) : std::string(getenv("HOME")) + "/.cache") +
                              "/tarnwell/node-clients";
        ASSERT_EQ(system((TARNWELL_SOURCE_DIR "/scripts/install-node-clients " + modules).c_str()), 0);
        clients.push_back({"/usr/bin/env", "node", scripts + "ssh2_check.js", modules});
    }
    for (const auto &program : clients) {
        ProgramRun run = run_program(agent, program);
        EXPECT_EQ(run.status, 0) << run.output;
        for (const char *name : {"ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                 "ecdsa-sha2-nistp521", "ssh-ed25519"})
            EXPECT_TRUE(has(run.output, std::string(name) + " verified")) << program[1] << run.output;
        EXPECT_FALSE(has(run.output, "FAILED")) << run.output;
    }

    // A removal is kept too, and the key can be added again.
    EXPECT_EQ(ssh_add(agent, {"-d", path("p384")}).status, 0);
    EXPECT_EQ(agent.stop(), 0);
    ASSERT_TRUE(agent.start()) << agent.log_text();
    std::string remaining = ssh_add(agent, {"-l"}).output;
    EXPECT_FALSE(has(remaining, "p384")) << remaining;
    EXPECT_TRUE(has(remaining, "p521")) << remaining;
    EXPECT_EQ(ssh_add(agent, {path("p384")}).status, 0);
    EXPECT_EQ(ssh_add(agent, {"-D"}).status, 0);
    EXPECT_EQ(ssh_add(agent, {"-l"}).status, 1);  // "The agent has no identities."

    // ssh-add -t sends lifetime code 1, which this agent stores as an
    // absolute time: 600 seconds after the epoch is long past, so the key
    // is gone at the next request.
    EXPECT_EQ(ssh_add(agent, {"-t", "600", path("p256")}).status, 0);
    EXPECT_EQ(ssh_add(agent, {"-l"}).status, 1);
    EXPECT_TRUE(has(agent.log_text(), "keyagent: Removing key: id_ECDSA_256 - lifetime has expired"));
}
