// Keys added with OpenSSH's ssh-add survive a restart of the real agent.
#include <gtest/gtest.h>

#include "agent/data_folder.h"
#include "agent/identity_table.h"
#include "agent/key_store.h"
#include "agent/handlers.h"
#include "agent/passphrase.h"
#include "agent/settings.h"
#include "keys/key_material.h"
#include "support/agent_process.h"
#include "support/cert_key_layer_environment.h"
#include "support/tool_run.h"

namespace {

ToolResult ssh_add(const AgentProcess &agent, const std::string &args)
{
    return run_tool("SSH_AUTH_SOCK='" + agent.socket_path() + "' /usr/bin/ssh-add " + args);
}

std::string make_key(const AgentProcess &agent, const std::string &file, const std::string &type_and_bits)
{
    std::string path = (agent.root() / file).string();
    ToolResult made = run_tool("ssh-keygen -q -m PEM -N '' " + type_and_bits + " -f " + path);
    EXPECT_EQ(made.status, 0) << made.output;
    return path;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Signs a message with the agent's copy of the key in `key_file` (its
// public half names it) and checks the signature with ssh-keygen.
bool agent_signs_with(const AgentProcess &agent, const std::string &key_file)
{
    std::string message = (agent.root() / "message.txt").string();
    std::ofstream(message) << "sign me\n";
    std::filesystem::remove(message + ".sig");
    ToolResult signed_by_agent = run_tool("SSH_AUTH_SOCK='" + agent.socket_path() + "' ssh-keygen -Y sign -n file -f " +
                                          key_file + ".pub " + message);
    if (signed_by_agent.status != 0) {
        ADD_FAILURE() << signed_by_agent.output;
        return false;
    }
    ToolResult checked = run_tool("ssh-keygen -Y check-novalidate -n file -f " + key_file + ".pub -s " + message +
                                  ".sig < " + message);
    EXPECT_EQ(checked.status, 0) << checked.output;
    return checked.status == 0;
}

// The public keys with comments that `ssh-add -L` prints, one per line.
std::string listed_keys(const AgentProcess &agent)
{
    ToolResult listed = ssh_add(agent, "-L");
    EXPECT_EQ(listed.status, 0) << listed.output;
    return listed.output;
}

}  // namespace

TEST(KeyStorePersistence, KeysAddedWithSshAddSurviveARestart)
{
    AgentProcess agent;
    std::string passphrase = (agent.root() / "passphrase.txt").string();
    std::ofstream(passphrase) << "keep these keys\n";
    agent.set_extra_args({"--passphrase-file", passphrase});
    ASSERT_TRUE(agent.start()) << agent.log_text();

    std::string rsa = make_key(agent, "id_rsa", "-t rsa -b 2048");
    std::string ecdsa = make_key(agent, "id_ecdsa", "-t ecdsa -b 384");
    // An OpenSSH-format key carries its own comment: the path, like the others.
    std::string ed = (agent.root() / "id_ed25519").string();
    make_key(agent, "id_ed25519", "-t ed25519 -C " + ed);
    ToolResult added = ssh_add(agent, rsa + " " + ecdsa + " " + ed);
    ASSERT_EQ(added.status, 0) << added.output;
    // ssh-add gives the key file's path as the comment of a PEM key.
    std::string expected = listed_keys(agent);
    std::string fingerprints_before = ssh_add(agent, "-l").output;
    EXPECT_NE(expected.find(" " + rsa + "\n"), std::string::npos) << expected;
    EXPECT_NE(expected.find(" " + ecdsa + "\n"), std::string::npos) << expected;

    std::string data = agent.data_dir() + "/";
    std::string priv = read_text_file(data + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), 3u);
    EXPECT_EQ(count_of(priv, "-----BEGIN "), 3u);
    EXPECT_EQ(agent.stop(), 0);

    // Without the passphrase the agent starts locked, and lists the stored
    // keys with their comments at once.
    agent.set_extra_args({});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    ToolResult fingerprints = ssh_add(agent, "-l");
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
    ToolResult removed = ssh_add(agent, "-d " + rsa);
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(agent.stop(), 0);
    ASSERT_TRUE(agent.start()) << agent.log_text();
    std::string remaining = listed_keys(agent);
    EXPECT_EQ(remaining.find(rsa), std::string::npos) << remaining;
    EXPECT_NE(remaining.find(ecdsa), std::string::npos) << remaining;
    ToolResult again = ssh_add(agent, rsa);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(agent.stop(), 0);

    // What the agent reads at its next start, read here the same way: public
    // keys at first, private ones once the passphrase is proved.
    agent_data_folder_set(agent.data_dir());
    read_agent_settings();
    identity_tables_init();
    load_public_key_store();
    IdentityTable *table = identity_table_for_version(2);
    ASSERT_EQ(table->nentries, 3);
    EXPECT_FALSE(pkey_get_bn(table->identities.front()->key->pkey.get(), "priv"));
    EXPECT_EQ(verify_agent_passphrase("keep these keys"), 1);
    ASSERT_EQ(table->nentries, 3);
    const Key *first = table->identities.front()->key.get();
    const Key *second = table->identities.back()->key.get();
    EXPECT_EQ(first->type, KEY_ECDSA);
    EXPECT_TRUE(pkey_get_bn(first->pkey.get(), "priv"));
    EXPECT_EQ(table->identities.front()->comment, ecdsa);
    const Identity &middle = **std::next(table->identities.begin());
    EXPECT_EQ(middle.key->type, KEY_ED25519);
    size_t seed_len = 0;
    EXPECT_EQ(EVP_PKEY_get_raw_private_key(middle.key->pkey.get(), nullptr, &seed_len), 1);
    EXPECT_EQ(middle.comment, ed);
    EXPECT_EQ(second->type, KEY_RSA);
    EXPECT_TRUE(pkey_get_bn(second->pkey.get(), "d"));
    EXPECT_EQ(table->identities.back()->comment, rsa);

    identity_tables_init();
    forget_agent_passphrase();
    agent_settings() = AgentSettings{};
    agent_set_locked(true);
    agent_data_folder_set("");
}

TEST(KeyStorePersistence, EmptyPassphraseStoresKeysUnencrypted)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    std::string ecdsa = make_key(agent, "id_ecdsa", "-t ecdsa -b 256");
    ToolResult added = ssh_add(agent, ecdsa);
    ASSERT_EQ(added.status, 0) << added.output;
    std::string expected = listed_keys(agent);
    std::string priv = read_text_file(agent.data_dir() + "/" + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN PRIVATE KEY-----"), 1u);
    EXPECT_EQ(priv.find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(agent.stop(), 0);
    agent.set_extra_args({});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    EXPECT_EQ(listed_keys(agent), expected);
}
