#include <gtest/gtest.h>

#include "agent/key_store.h"
#include "support/agent_state.h"
#include "support/log_capture.h"
#include "support/unstorable_passphrase.h"

using Passphrase = AgentStateTest;

TEST_F(Passphrase, SetThenVerifyAgainstTheHeldPassphrase)
{
    LogCapture log;
    ASSERT_FALSE(agent_passphrase_is_set());
    EXPECT_EQ(set_agent_passphrase("Secret", 0), 1);
    EXPECT_TRUE(log.contains("keyagent: Agent passphrase has been set"));
    EXPECT_TRUE(agent_passphrase_is_set());
    EXPECT_FALSE(agent_is_locked());
    EXPECT_EQ(verify_agent_passphrase("Secret"), 1);
    EXPECT_EQ(verify_agent_passphrase("secret"), 0);

    // Once held, the stored digest no longer counts.
    agent_passphrase_digest("other", agent_settings().passphrase_digest);
    EXPECT_EQ(verify_agent_passphrase("other"), 0);
    EXPECT_EQ(verify_agent_passphrase("Secret"), 1);

    // A new run knows only the digest: a wrong try holds nothing, the right
    // one is held from then on.
    forget_agent_passphrase();
    read_agent_settings();
    EXPECT_EQ(verify_agent_passphrase("Secret!"), 0);
    EXPECT_FALSE(agent_passphrase_held());
    EXPECT_EQ(verify_agent_passphrase("Secret"), 1);
    EXPECT_TRUE(agent_passphrase_held());
}

// The empty passphrase is a valid one; a change needs the old passphrase.
TEST_F(Passphrase, EmptyPassphraseAndItsChange)
{
    LogCapture log;
    set_agent_passphrase(nullptr, 1);
    forget_agent_passphrase();
    read_agent_settings();
    EXPECT_TRUE(agent_passphrase_is_set());
    EXPECT_EQ(agent_settings().AttemptEmpty, 1u);
    EXPECT_EQ(verify_agent_passphrase("x"), 0);
    EXPECT_EQ(verify_agent_passphrase(nullptr), 1);

    agent_set_locked(true);
    EXPECT_EQ(change_agent_passphrase("wrong", "new", 0), 0);
    EXPECT_TRUE(log.contains("keyagent: Change passphrase failed: wrong passphrase"));
    EXPECT_TRUE(agent_is_locked());
    EXPECT_EQ(verify_agent_passphrase(""), 1);
    EXPECT_EQ(change_agent_passphrase("", "new", 0), 1);
    EXPECT_TRUE(log.contains("keyagent: Change passphrase succeeded"));
    EXPECT_FALSE(agent_is_locked());
    EXPECT_EQ(agent_settings().AttemptEmpty, 0u);
    EXPECT_EQ(verify_agent_passphrase(""), 0);
    forget_agent_passphrase();
    read_agent_settings();
    EXPECT_EQ(verify_agent_passphrase("new"), 1);
}

// Neither set nor change ever stores a digest that would read back shifted;
// the passphrase in force stays.
TEST_F(Passphrase, DigestThatWouldReadBackShiftedIsNeverStored)
{
    LogCapture log;
    std::string bad = search_passphrase();
    EXPECT_FALSE(agent_passphrase_storable(bad.c_str()));
    EXPECT_EQ(set_agent_passphrase(bad.c_str(), 0), 0);
    EXPECT_FALSE(agent_passphrase_is_set() || agent_passphrase_held());
    EXPECT_TRUE(log.contains("begins with a white-space byte"));

    ASSERT_EQ(set_agent_passphrase("old", 0), 1);
    EXPECT_EQ(change_agent_passphrase("old", bad.c_str(), 0), 0);
    EXPECT_TRUE(log.contains("Change passphrase failed: this passphrase cannot be stored"));
    forget_agent_passphrase();
    read_agent_settings();
    EXPECT_EQ(verify_agent_passphrase("old"), 1);
}

TEST_F(Passphrase, ResetDestroysTheFilesAndStopsTheAgent)
{
    LogCapture log;
    set_agent_passphrase("pw", 0);
    write_file(KEY_STORE_PUBLIC_FILE, "id_RSA_2048\nssh-rsa AAAA comment\n");
    write_file(KEY_STORE_PRIVATE_FILE, "id_RSA_2048\n-----BEGIN PRIVATE KEY-----\n");
    write_file("unrelated", "kept");
    static int stop_requests = 0;
    ShellServices shell;
    shell.post_quit = [] { ++stop_requests; };
    shell_services_set(shell);

    reset_agent_data();
    for (const char *name : {"tAgent", "tAgentKeys", "tAgentKeys.pub"})
        EXPECT_FALSE(std::filesystem::exists(path(name))) << name;
    EXPECT_TRUE(std::filesystem::exists(path("unrelated")));
    EXPECT_TRUE(log.contains("keyagent: Resetting key agent data.  All keys destroyed and passphrase reset."));
    EXPECT_EQ(stop_requests, 1);
    read_agent_settings();
    EXPECT_FALSE(agent_passphrase_is_set());
}
