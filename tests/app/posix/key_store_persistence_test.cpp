// Keys added with OpenSSH's ssh-add survive a restart of the real agent.
#include <gtest/gtest.h>

#include "agent/key_store.h"
#include "support/agent_process.h"

namespace {

// The public keys with comments that `ssh-add -L` prints, one per line.
std::string listed_keys(const AgentProcess &agent)
{
    ProgramRun listed = ssh_add(agent, {"-L"});
    EXPECT_EQ(listed.status, 0) << listed.output;
    return listed.output;
}

}  // namespace

TEST(KeyStorePersistence, KeysAddedWithSshAddSurviveARestart)
{
    AgentProcess agent;
    std::string passphrase = write_text(agent, "passphrase.txt", "keep these keys\n");
    agent.set_extra_args({"--passphrase-file", passphrase});
    ASSERT_TRUE(agent.start()) << agent.log_text();

    std::string rsa = make_key(agent, "id_rsa", "rsa", 2048);
    std::string ecdsa = make_key(agent, "id_ecdsa", "ecdsa", 384);
    std::string ed = make_key(agent, "id_ed25519", "ed25519");
    ProgramRun added = ssh_add(agent, {rsa, ecdsa, ed});
    ASSERT_EQ(added.status, 0) << added.output;
    // ssh-add gives the key file's path as the comment of a PEM key.
    std::string expected = listed_keys(agent);
    std::string fingerprints_before = ssh_add(agent, {"-l"}).output;
    EXPECT_NE(expected.find(" " + rsa + "\n"), std::string::npos) << expected;
    EXPECT_NE(expected.find(" " + ecdsa + "\n"), std::string::npos) << expected;

    std::string data = agent.data_dir() + "/";
    std::string priv = read_file_text(data + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), 3u);
    EXPECT_EQ(count_of(priv, "-----BEGIN "), 3u);
    EXPECT_EQ(agent.stop(), 0);

    // Without the passphrase the agent starts locked, and lists the stored
    // keys with their comments at once.
    agent.set_extra_args({});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    ProgramRun fingerprints = ssh_add(agent, {"-l"});
    EXPECT_EQ(fingerprints.status, 0) << fingerprints.output;
    EXPECT_EQ(fingerprints.output, fingerprints_before);
    EXPECT_NE(fingerprints.output.find(rsa + " (RSA)"), std::string::npos) << fingerprints.output;
    EXPECT_NE(fingerprints.output.find(ecdsa + " (ECDSA)"), std::string::npos) << fingerprints.output;
    EXPECT_NE(fingerprints.output.find(ed + " (ED25519)"), std::string::npos) << fingerprints.output;
    EXPECT_EQ(listed_keys(agent), expected);
    EXPECT_EQ(agent.stop(), 0);

    // With it, unlocked, holding the same keys and signing with them; a
    // removal is kept too.
    agent.set_extra_args({"--passphrase-file", passphrase});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    EXPECT_EQ(listed_keys(agent), expected);
    EXPECT_TRUE(agent_signs_with(agent, rsa));
    EXPECT_TRUE(agent_signs_with(agent, ecdsa));
    EXPECT_TRUE(agent_signs_with(agent, ed));
    EXPECT_NE(agent.log_text().find("keyagent: Signature for key: id_ED25519_256"), std::string::npos);
    EXPECT_NE(agent.log_text().find("keyagent: Signature for key: id_ECDSA_384"), std::string::npos);
    ProgramRun removed = ssh_add(agent, {"-d", rsa});
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(agent.stop(), 0);
    ASSERT_TRUE(agent.start()) << agent.log_text();
    std::string remaining = listed_keys(agent);
    EXPECT_EQ(remaining.find(rsa), std::string::npos) << remaining;
    EXPECT_NE(remaining.find(ecdsa), std::string::npos) << remaining;
    ProgramRun again = ssh_add(agent, {rsa});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(agent.stop(), 0);
}

TEST(KeyStorePersistence, EmptyPassphraseStoresKeysUnencrypted)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    std::string ecdsa = make_key(agent, "id_ecdsa", "ecdsa", 256);
    ProgramRun added = ssh_add(agent, {ecdsa});
    ASSERT_EQ(added.status, 0) << added.output;
    std::string expected = listed_keys(agent);
    std::string priv = read_file_text(agent.data_dir() + "/" + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN PRIVATE KEY-----"), 1u);
    EXPECT_EQ(priv.find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(agent.stop(), 0);
    agent.set_extra_args({});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    EXPECT_EQ(listed_keys(agent), expected);
}
