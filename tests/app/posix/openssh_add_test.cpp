// OpenSSH's ssh-add against the real agent: adding, listing and removing
// keys made by ssh-keygen; the keys are kept, encrypted, across restarts.
#include <gtest/gtest.h>

#include "agent/key_store.h"
#include "support/agent_process.h"
#include "support/tool_run.h"

TEST(OpenSshAdd, AddsListsAndRemovesEveryKeyTypeAcrossRestarts)
{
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
    for (const auto &k : keys) {
        std::vector<std::string> args = {make_key(agent, k.name, k.type, k.bits)};
        if ((confirm = !confirm))
            args.insert(args.begin(), "-c");  // every other key with the confirm constraint
        ProgramRun added = ssh_add(agent, args);
        EXPECT_EQ(added.status, 0) << k.name << ": " << added.output;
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
    for (const char *name : {"rsa4096", "p521", "ed_2"})
        EXPECT_TRUE(agent_signs_with(agent, path(name))) << name;
    EXPECT_TRUE(has(agent.log_text(), "keyagent: Signature for key: id_ECDSA_521"));
    EXPECT_TRUE(has(agent.log_text(), "keyagent: Signature for key: id_ED25519_256_2"));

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
