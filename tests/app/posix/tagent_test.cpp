// tagent, the client and manager, against the real agent.
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/tool_run.h"

TEST(Tagent, KeysSettingsAndLocking)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    std::string key = make_key(agent, "work_key", "ecdsa");

    ProgramRun added = run_tagent(agent, {"add", key, "--name", "work", "--confirm"});
    EXPECT_EQ(added.status, 0) << added.output;
    EXPECT_EQ(run_tagent(agent, {"add", key, "--name", "work"}).output, "Already held: " + key + "\n");

    // The fingerprint is the one ssh-keygen shows.
    std::string expected = run_tool("ssh-keygen -l -E sha256 -f " + key + ".pub").output;
    std::string fingerprint = expected.substr(expected.find("SHA256:"), 50);
    ProgramRun listed = run_tagent(agent, {"list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output.rfind("work  ECDSA 256  " + fingerprint.substr(0, fingerprint.find(' ')), 0), 0u)
        << listed.output;

    // export gives a block that OpenSSH imports as the same key.
    ProgramRun exported = run_tagent(agent, {"export", "work", "--comment", "for the server"});
    EXPECT_NE(exported.output.find("Comment: \"256-bit ECDSA, for the server\""), std::string::npos);
    std::ofstream(agent.root() / "work.secsh") << exported.output;
    std::string imported = run_tool("ssh-keygen -i -f " + (agent.root() / "work.secsh").string()).output;
    std::string pub = AgentProcess::read_file(key + ".pub");
    EXPECT_EQ(imported.substr(0, 60), pub.substr(0, 60));

    ProgramRun status = run_tagent(agent, {"status"});
    EXPECT_NE(status.output.find("state: unlocked"), std::string::npos);
    EXPECT_NE(status.output.find("identities: 1"), std::string::npos);

    EXPECT_EQ(run_tagent(agent, {"set", "ConfirmKeyOp", "yes"}).output, "ConfirmKeyOp changed\n");
    EXPECT_EQ(run_tagent(agent, {"set", "confirmkeyop", "YES"}).output, "confirmkeyop unchanged\n");
    EXPECT_EQ(run_tagent(agent, {"set", "Nonsense", "yes"}).status, 2);

    EXPECT_EQ(run_tagent(agent, {"lock"}).status, 0);
    EXPECT_NE(run_tagent(agent, {"status"}).output.find("state: locked"), std::string::npos);
    std::string wrong = write_text(agent, "wrong.txt", "not it\n"), empty = write_text(agent, "empty.txt", "\n");
    EXPECT_EQ(run_tagent(agent, {"unlock", "--passphrase-file", wrong}).status, 1);
    EXPECT_EQ(run_tagent(agent, {"unlock", "--passphrase-file", empty}).status, 0);

    EXPECT_EQ(run_tagent(agent, {"remove", "work"}).status, 0);
    EXPECT_EQ(run_tagent(agent, {"remove", "work"}).status, 1);
    EXPECT_EQ(run_tagent(agent, {"add", "/nonexistent"}).status, 1);

    EXPECT_EQ(run_tagent(agent, {"stop"}).status, 0);
    EXPECT_EQ(agent.wait_for_exit(), 0);
    ProgramRun gone = run_tagent(agent, {"status"});
    EXPECT_EQ(gone.status, 2);
    EXPECT_NE(gone.output.find("no agent is reachable"), std::string::npos);
    EXPECT_EQ(run_tagent(agent, {"frobnicate"}).status, 2);
}

TEST(Tagent, WatchSeesChangesAndLocks)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start());
    std::string out = (agent.root() / "watch.txt").string();
    pid_t watcher = AgentProcess::spawn({TAGENT_PATH, "-a", agent.socket_path(), "watch"}, out, out);
    // Wait until the subscription is in place: a lock must then be seen.
    std::string empty = write_text(agent, "empty.txt", "\n");
    for (int i = 0; i < 100 && AgentProcess::read_file(out).find("locked") == std::string::npos; ++i) {
        run_tagent(agent, {"lock"});
        run_tagent(agent, {"unlock", "--passphrase-file", empty});
    }
    run_tagent(agent, {"add", make_key(agent, "k", "ecdsa")});
    EXPECT_EQ(run_tagent(agent, {"stop"}).status, 0);
    EXPECT_EQ(AgentProcess::wait_exit(watcher), 0);
    std::string seen = AgentProcess::read_file(out);
    EXPECT_NE(seen.find("locked\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("unlocked\n"), std::string::npos);
    EXPECT_NE(seen.find("changed\n"), std::string::npos);
}

TEST(Tagent, ResetDestroysTheStoreAndStopsTheAgent)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start());
    ASSERT_EQ(run_tagent(agent, {"add", make_key(agent, "k", "ecdsa")}).status, 0);
    ASSERT_TRUE(std::filesystem::exists(agent.root() / "data" / "tAgentKeys"));

    EXPECT_EQ(run_tagent(agent, {"reset"}).status, 2);  // needs --yes
    EXPECT_EQ(run_tagent(agent, {"reset", "--yes"}).status, 0);
    EXPECT_EQ(agent.wait_for_exit(), 0);
    for (const char *file : {"tAgentKeys", "tAgentKeys.pub", "tAgent"})
        EXPECT_FALSE(std::filesystem::exists(agent.root() / "data" / file)) << file;
    EXPECT_NE(agent.log_text().find("Resetting key agent data.  All keys destroyed and passphrase reset."),
              std::string::npos);
}

TEST(Tagent, AddsOpensshFormatKeysAndAdvisesSshAddForEncryptedOnes)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start());
    struct Case { const char *type, *listed; } cases[] = {
        {"rsa", "RSA 3072"}, {"ecdsa", "ECDSA 256"}, {"ed25519", "ED25519 256"}};
    for (const Case &c : cases) {
        std::string key = (agent.root() / c.type).string();
        ASSERT_EQ(system(("ssh-keygen -q -N '' -t " + std::string(c.type) + " -f " + key).c_str()), 0);
        ASSERT_NE(AgentProcess::read_file(key).find("-----BEGIN OPENSSH PRIVATE KEY-----"), std::string::npos);
        ProgramRun added = run_tagent(agent, {"add", key, "--name", c.type});
        EXPECT_EQ(added.status, 0) << c.type << ": " << added.output;
        std::string shown = run_tool("ssh-keygen -l -E sha256 -f " + key + ".pub").output;
        EXPECT_NE(run_tagent(agent, {"list"}).output.find(std::string(c.type) + "  " + c.listed + "  SHA256:" +
                                                      word_after(shown, "SHA256:")),
                  std::string::npos)
            << c.type;
    }
    std::string locked = (agent.root() / "locked").string();
    ASSERT_EQ(system(("ssh-keygen -q -N secret -a 2 -t ed25519 -f " + locked).c_str()), 0);
    ProgramRun refused = run_tagent(agent, {"add", locked});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "tagent: " + locked +
                                  " is an encrypted OpenSSH private key; add it with ssh-add, which decrypts it itself\n");
}
