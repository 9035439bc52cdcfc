#include <gtest/gtest.h>

#include "agent/key_store.h"
#include "agent/protocol.h"
#include "app/posix/control_client.h"
#include "app/window_messages.h"
#include "support/agent_process.h"
#include "support/requests.h"

// Framing on the socket up to its limits, the private folders, a second
// start, the control socket and -k, what the agent logs from start to stop,
// and later runs over the unencrypted store.
TEST(AgentSocket, FramingSingleInstanceAndControl)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    for (auto [path, mode] : {std::pair{agent.socket_path(), 0600u}, {agent.control_path(), 0600u},
                              {(agent.root() / "run").string(), 0700u}, {agent.data_dir(), 0700u}})
        EXPECT_EQ(mode_of(path), mode) << path;

    AgentClient client(agent.socket_path());
    // Two requests with an empty one between them in one write: both answered.
    Bytes two = QUICK_REQUEST;
    for (const Bytes &more : {hex_bytes("00000000"), QUICK_REQUEST})
        two.insert(two.end(), more.begin(), more.end());
    client.send_bytes(two);
    EXPECT_EQ(client.read_reply(), QUICK_REPLY);
    EXPECT_EQ(client.read_reply(), QUICK_REPLY);
    // The largest request is served, and so is the longest reply (a ping's
    // echo).
    Bytes largest(AGENT_MAX_REQUEST), alive(AGENT_MAX_REPLY - 4, 'p');
    largest[0] = 11;
    alive[0] = 0x96;
    EXPECT_EQ(client.request(frame(largest)), hex_bytes("00000005 0c 00000000"));
    EXPECT_EQ(client.request(string_request(212, std::string(alive.begin() + 1, alive.end()))), frame(alive));
    // A request one byte larger is refused without an answer; its body is
    // read and thrown away, and the next request is served.
    Bytes oversized = hex_bytes("00040001");
    oversized.resize(4 + 0x40001, 0x0b);
    client.send_bytes(oversized);
    EXPECT_EQ(client.request(QUICK_REQUEST), QUICK_REPLY);
    // A request split across writes is joined.
    client.send_bytes(hex_bytes("00"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.request(hex_bytes("000001 d5")), QUICK_REPLY);
    // The refusal comes at the length, before the body (which never comes).
    client.send_bytes(hex_bytes("00040001 0b"));
    client.finish_sending();
    EXPECT_TRUE(client.closed_by_peer());

    // With the empty passphrase, keys are stored unencrypted.
    ASSERT_EQ(ssh_add(agent, {make_key(agent, "id_ecdsa", "ecdsa", 256)}).status, 0);
    std::string listed = ssh_add(agent, {"-L"}).output;
    std::string priv = read_file_text(agent.data_dir() + "/" + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN PRIVATE KEY-----"), 1u);

    int64_t result = -1;
    ASSERT_TRUE(control_call(agent.control_path(), {WM_QUERY_READY, 0, 0, ""}, &result));
    EXPECT_EQ(result, 1);

    // A second start prints the running agent's lines and exits 0.
    std::vector<std::string> args = agent.base_args();
    args.push_back("-s");
    ProgramRun second = run_program(agent, args);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(has(second.output, "SSH_AUTH_SOCK=" + agent.socket_path() + "; export SSH_AUTH_SOCK;")) << second.output;
    EXPECT_TRUE(has(second.output, "SSH_AGENT_PID=" + std::to_string(agent.pid())));
    EXPECT_TRUE(has(second.output, "Key Agent already running. Exit."));

    // -k stops the agent through the control socket; then there is none.
    EXPECT_EQ(run_program(agent, {TKEYAGENT_PATH, "-k", "-a", agent.socket_path()}).status, 0);
    EXPECT_EQ(agent.stop(0), 0);
    ProgramRun none = run_program(agent, {TKEYAGENT_PATH, "-k", "-a", agent.socket_path()});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(has(none.output, "no agent is running"));
    for (const char *file : {"agent.sock", "control.sock", "agent.lock"})
        EXPECT_FALSE(std::filesystem::exists(agent.root() / "run" / file)) << file;
    std::string log = agent.log_text();
    EXPECT_EQ(count_of(log, "keyagent: Client request too large. Ignored"), 2u);
    // tkeyagent has no run path to the build folder: only the lookup beside
    // the executable can find the crypto module.
    for (const char *line : {"Using Crypto library version 3.", "Crypto module initialization succeeded",
                             "Setting PKI to use non-FIPS", "Key agent is ready to create pipe connections.",
                             "keyagent: Key Agent stopped ===========", "keyagent: Process message thread stopped.",
                             "Crypto module cleanup called."})
        EXPECT_TRUE(has(log, line)) << line;

    // A later run starts unlocked with the same keys, and so does one that
    // lost its settings file: the store it keeps is not encrypted.
    agent.extra_args = {};
    for (bool settings_lost : {false, true}) {
        if (settings_lost)
            std::filesystem::remove(agent.data_dir() + "/tAgent");
        ASSERT_TRUE(agent.start()) << agent.log_text();
        EXPECT_EQ(AgentClient(agent.socket_path()).request(IS_LOCKED), UNLOCKED) << settings_lost;
        EXPECT_EQ(ssh_add(agent, {"-L"}).output, listed);
        EXPECT_EQ(agent.stop(), 0);
    }
    EXPECT_TRUE(has(agent.log_text(), "keyagent: UNLOCKED"));

    // A data folder open to the group or to others is refused with exit
    // status 1.
    for (auto [mode, shown] : {std::pair{0740, "has mode 740"}, {0705, "has mode 705"}}) {
        chmod(agent.data_dir().c_str(), mode);
        EXPECT_FALSE(agent.start());
        EXPECT_EQ(agent.exit_status(), 1);
        EXPECT_TRUE(has(agent.log_text(), shown));
    }
}
