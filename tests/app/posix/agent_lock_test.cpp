#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/key_store.h"
#include "support/agent_process.h"
#include "support/requests.h"

namespace {

const Bytes IS_LOCKED = frame(hex_bytes("97"));
const Bytes LOCKED = hex_bytes("00000001 aa");
const Bytes UNLOCKED = hex_bytes("00000001 ab");

// Starts `agent` with `args`; its answer to "is it locked?".
Bytes lock_state_after_start(AgentProcess &agent, std::vector<std::string> args)
{
    agent.stop();
    agent.set_extra_args(std::move(args));
    EXPECT_TRUE(agent.start()) << agent.log_text();
    return AgentClient(agent.socket_path()).request(IS_LOCKED);
}

// Runs OpenSSH's ssh-add with `flag`; its prompts are answered with `text`
// by an askpass program.
int ssh_add_answering(const AgentProcess &agent, const char *flag, const std::string &text)
{
    std::string answer = write_text(agent, "askpass-answer.txt", text + "\n");
    std::string script = write_text(agent, "askpass.sh", "#!/bin/sh\ncat '" + answer + "'\n");
    chmod(script.c_str(), 0700);
    return run_program(agent, {"/usr/bin/ssh-add", flag},
                       {"SSH_ASKPASS=" + script, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"})
        .status;
}

}  // namespace

TEST(AgentLock, StartUpPassphraseOnFirstAndLaterRuns)
{
    AgentProcess agent;
    // A first run needs to be told the passphrase.
    ProgramRun refused = run_program(agent, agent.base_args());
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.output, "--passphrase-file FILE or --empty-passphrase"));
    EXPECT_FALSE(std::filesystem::exists(agent.root() / "data" / "tAgent"));

    std::string file = write_text(agent, "passphrase.txt", "agent secret\nnot this line\n");
    EXPECT_EQ(lock_state_after_start(agent, {"--passphrase-file", file}), UNLOCKED);
    EXPECT_EQ(agent.stop(), 0);
    std::string log = agent.log_text();
    EXPECT_LT(log.find("keyagent: Agent not initialized with passphrase yet"),
              log.find("keyagent: Agent has a passphrase now"));
    struct stat st;
    ASSERT_EQ(stat((agent.root() / "data" / "tAgent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(has(read_file_text(agent.root() / "data" / "tAgent"), "\nAttemptEmpty no\n"));

    // A later run without the file starts locked (and a sign request gets
    // the locked answer); with the wrong line it stays locked; with the
    // right one it unlocks.
    EXPECT_EQ(lock_state_after_start(agent, {}), LOCKED);
    EXPECT_EQ(AgentClient(agent.socket_path()).request(frame(hex_bytes("0d"))), LOCKED);
    EXPECT_EQ(lock_state_after_start(agent, {"--passphrase-file", write_text(agent, "p.txt", "agent secreT\n")}), LOCKED);
    EXPECT_EQ(lock_state_after_start(agent, {"--passphrase-file", write_text(agent, "p.txt", "agent secret")}), UNLOCKED);
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_TRUE(has(agent.log_text(), "keyagent: Unlock failed: wrong passphrase"));
}

// With the empty passphrase, keys are stored unencrypted and later runs
// start unlocked.
TEST(AgentLock, EmptyPassphraseUnlocksLaterRunsAndStoresKeysUnencrypted)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    ASSERT_EQ(ssh_add(agent, {make_key(agent, "id_ecdsa", "ecdsa", 256)}).status, 0);
    std::string listed = ssh_add(agent, {"-L"}).output;
    std::string priv = read_file_text(agent.data_dir() + "/" + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN PRIVATE KEY-----"), 1u);
    EXPECT_FALSE(has(priv, "ENCRYPTED"));
    EXPECT_EQ(lock_state_after_start(agent, {}), UNLOCKED);
    EXPECT_EQ(ssh_add(agent, {"-L"}).output, listed);
    EXPECT_EQ(AgentClient(agent.socket_path()).request(string_request(159, "")), hex_bytes("00000001 06"));
    EXPECT_TRUE(has(agent.log_text(), "keyagent: UNLOCKED"));
}

TEST(AgentLock, OpenSshLocksAndUnlocksTheAgent)
{
    AgentProcess agent;
    agent.set_extra_args({"--passphrase-file", write_text(agent, "passphrase.txt", "agent secret\n")});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    AgentClient client(agent.socket_path());
    // The lock text is not kept: only the agent passphrase unlocks, also
    // when it was the lock text.
    struct Step { const char *flag, *text; int status; Bytes state; } steps[] = {
        {"-x", "lock text", 0, LOCKED},      {"-X", "lock text", 1, LOCKED},
        {"-X", "agent secrets", 1, LOCKED},  {"-X", "agent secret", 0, UNLOCKED},
        {"-x", "agent secret", 0, LOCKED},   {"-X", "agent secret", 0, UNLOCKED}};
    for (const Step &s : steps) {
        EXPECT_EQ(ssh_add_answering(agent, s.flag, s.text) != 0, s.status != 0) << s.flag << " " << s.text;
        EXPECT_EQ(client.request(IS_LOCKED), s.state) << s.flag << " " << s.text;
    }
}

TEST(AgentLock, SmallRequestsOverTheSocket)
{
    AgentProcess agent;
    agent.set_extra_args({"--passphrase-file", write_text(agent, "passphrase.txt", "pw\n")});
    ASSERT_TRUE(agent.start());
    AgentClient client(agent.socket_path());
    const std::pair<Bytes, Bytes> exchanges[] = {
        {string_request(159, ""), hex_bytes("00000001 66")},  // AttemptEmpty is off
        {string_request(212, "abc"), hex_bytes("00000004 96 616263")},
        {string_request(212, std::string("a\0bc", 4)), hex_bytes("00000002 96 61")},
        {frame(hex_bytes("d4")), hex_bytes("00000001 96")},
        {string_request(1, "client 1.0"), hex_bytes("00000005 67 00000002")},
        {frame(hex_bytes("9c 1122334455667788 00000007")), hex_bytes("00000008 1122334455667788")}};
    for (const auto &[request, reply] : exchanges)
        EXPECT_EQ(client.request(request), reply);

    // The plain forwarding notice is not answered: the next reply is the ping's.
    client.send_bytes(forwarding_notice("jump", "192.0.2.1"));
    EXPECT_EQ(client.request(string_request(212, "x")), hex_bytes("00000002 96 78"));

    // Two vendor notices on one connection make a chain of 2 (the plain one
    // went to the same connection, so a fresh one is used).
    AgentClient vendor(agent.socket_path());
    Bytes notice = vendor_notice("gate", 0x13, 77);
    EXPECT_EQ(vendor.request(notice), hex_bytes("00000001 06"));
    EXPECT_EQ(vendor.request(notice), hex_bytes("00000001 06"));
    EXPECT_EQ(agent.stop(), 0);
    std::string log = agent.log_text();
    EXPECT_TRUE(has(log, "keyagent: Agent forwarding notice: jump (192.0.2.1) port 22"));
    EXPECT_TRUE(has(log, "keyagent: Forwarding chain length: 2"));
    EXPECT_TRUE(has(log, "keyagent: Client version string : client 1.0"));
}
