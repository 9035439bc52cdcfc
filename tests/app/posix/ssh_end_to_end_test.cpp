// Real SSH clients against the real agent: OpenSSH's ssh-add fills it with
// every key type made by ssh-keygen, kept encrypted across restarts; ssh
// logs into a private sshd on 127.0.0.1 with them, and ssh-keygen -Y,
// PuTTY's plink, paramiko and the ssh2 npm package have them sign. Then ssh
// logs in with the public keys of certificates offered as keys, one from
// each location: a SoftHSM2 token, the agent's own store and the NSS
// database; all come back after a restart.
#include <gtest/gtest.h>

#include "agent/key_store.h"
#include "support/agent_process.h"
#include "support/requests.h"
#include "support/softhsm_token.h"
#include "support/sshd_server.h"
#include "support/test_pki.h"

TEST(SshEndToEnd, OpenSshAddThenEveryClientSigns)
{
    if (!std::filesystem::exists("/usr/sbin/sshd"))
        GTEST_SKIP() << "sshd is not installed";
    TestPki pki;
    std::string token_leaf = pki.leaf("token-user", "RSA:2048"), store_leaf = pki.leaf("store-user", "EC:P-256"),
                nss_leaf = pki.leaf("nss-user", "EC:P-384");
    SoftHsmToken token;
    token.put(token_leaf, "0a");
    pki.ok("mkdir nssdb && certutil -N -d sql:nssdb --empty-password && pk12util -i nss-user.p12 -d sql:nssdb -W p12pass");
    AgentProcess agent;
    auto path = [&](const std::string &name) { return (agent.root() / name).string(); };
    std::string passphrase = write_text(agent, "passphrase.txt", "keep these keys\n");
    std::vector<std::string> with_passphrase = {"--passphrase-file", passphrase};
    agent.extra_args = with_passphrase;
    agent.env = {"SOFTHSM2_CONF=" + token.dir.path("softhsm2.conf"),
                 std::string("TARNWELL_PKCS11_MODULE=") + SOFTHSM_MODULE,
                 "TARNWELL_PINENTRY=" + std::string(TARNWELL_SOURCE_DIR) + "/tests/support/scripted_pinentry.sh",
                 "TARNWELL_NSS_DB=" + pki.path("nssdb"), std::string("PINENTRY_PIN=") + TOKEN_PIN,
                 "PINENTRY_LOG=" + path("pinentry.log")};
    ASSERT_TRUE(agent.start()) << agent.log_text();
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

    ProgramRun listed = ssh_add(agent, {"-l"});
    // An RSA key is offered under three signature names.
    EXPECT_EQ(count_of(listed.output, "rsa2048 (RSA)"), 3u) << listed.output;
    std::string public_keys = ssh_add(agent, {"-L"}).output;
    // -L gives the .pub file's key; -l the size, fingerprint and comment
    // that ssh-keygen shows, after the offered signature name.
    std::string pub = read_file_text(path("p384") + ".pub");
    std::string shown = run_tool("ssh-keygen -l -f " + path("p384") + ".pub").output;
    EXPECT_TRUE(has(public_keys, pub.substr(0, pub.find(' ', pub.find(' ') + 1)))) << public_keys;
    EXPECT_TRUE(has(listed.output, shown.substr(0, shown.find(' ', 4)) + " ecdsa-sha2-nistp384 - " + path("p384") +
                                       " (ECDSA)")) << shown << listed.output;
    std::string priv = read_file_text(agent.data_dir() + "/" + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), 8u);
    EXPECT_EQ(count_of(priv, "-----BEGIN "), 8u);

    // Without the passphrase the agent starts locked and lists the stored
    // keys with their comments at once; with it, it holds the same keys and
    // signs with them.
    for (bool unlocked : {false, true}) {
        EXPECT_EQ(agent.stop(), 0);
        agent.extra_args = unlocked ? with_passphrase : std::vector<std::string>();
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
    for (const std::string &leaf : {token_leaf, store_leaf, nss_leaf}) {
        pki.ok("openssl x509 -pubkey -noout -in " + leaf + ".crt > " + leaf + ".spki && ssh-keygen -i -m PKCS8 -f " +
               leaf + ".spki > " + leaf + ".pub");
        authorized += read_file_text(leaf + ".pub");
    }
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


    // The certificates: one imported into the agent's store, one on the
    // token and one in the NSS database, offered as keys only (the vendor
    // forwarding notice's mode 2), in this run and the next.
    pki.write("p12pass.txt", "p12pass\n");
    ProgramRun imported = run_program(agent, {TAGENT_PATH, "cert", "import", store_leaf + ".p12", "--password-file",
                                              pki.path("p12pass.txt"), "--passphrase-file", passphrase,
                                              "--data-dir", agent.data_dir()});
    ASSERT_EQ(imported.status, 0) << imported.output;
    ProgramRun certs = run_program(agent, {TAGENT_PATH, "cert", "list", "--data-dir", agent.data_dir()});
    EXPECT_TRUE(has(certs.output, "identity store-user")) << certs.output;
    EXPECT_TRUE(has(certs.output, "ca       Test Root")) << certs.output;
    for (auto [location, id] : {std::pair{"3", "store-user"}, {"pkcs11", "token-user"}, {"system", "nss-user"}}) {
        ProgramRun added = run_tagent(agent, {"add-cert", location, id});
        EXPECT_EQ(added.status, 0) << added.output << agent.log_text();
    }
    EXPECT_EQ(run_tagent(agent, {"add-cert", "3", "nobody"}).status, 1);
    for (int run_number = 0; run_number < 2; ++run_number) {
        SCOPED_TRACE(run_number == 0 ? "first run" : "after a restart");
        EXPECT_EQ(AgentClient(agent.socket_path()).request(vendor_notice("test", 2)), hex_bytes("0000000106"));
        for (auto [leaf, word] : {std::pair{token_leaf, "token-ok"}, {token_leaf, "token-again"},
                                  {store_leaf, "store-ok"}, {nss_leaf, "nss-ok"}}) {
            ProgramRun out = run_program(
                agent, sshd.ssh_args({"-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + leaf + ".pub"}, "echo " + std::string(word)));
            EXPECT_EQ(out.status, 0) << out.output << sshd.log() << agent.log_text();
            EXPECT_TRUE(has(out.output, word));
        }
        agent.stop();
        ASSERT_TRUE(agent.start()) << agent.log_text();
    }
    log = agent.log_text();
    EXPECT_TRUE(has(log, "Look up key (certs as keys)."));
    EXPECT_TRUE(has(log, "(as type: ecdsa-sha2-nistp256,  hash: SHA256)")) << log;
    // The token's PIN was asked once per agent run that used it.
    EXPECT_EQ(count_of(read_file_text(path("pinentry.log")), "GETPIN"), 2u);
}
