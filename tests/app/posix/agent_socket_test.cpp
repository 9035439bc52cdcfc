#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/key_store.h"
#include "app/posix/control_client.h"
#include "app/posix/unix_socket.h"
#include "app/window_messages.h"
#include "support/agent_process.h"
#include "support/requests.h"

namespace {

unsigned mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

// Framing on the socket, the private folders, a second start, the control
// socket and -k, and what the agent logs from start to stop.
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
    // An oversized request is refused without an answer; its body is read
    // and thrown away, and the next request is served.
    Bytes oversized = hex_bytes("00040001");
    oversized.resize(4 + 0x40001, 0x0b);
    client.send_bytes(oversized);
    EXPECT_EQ(client.request(QUICK_REQUEST), QUICK_REPLY);
    // A request split across writes is joined.
    client.send_bytes(hex_bytes("00"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.request(hex_bytes("000001 d5")), QUICK_REPLY);

    // With the empty passphrase, keys are stored unencrypted.
    ASSERT_EQ(ssh_add(agent, {make_key(agent, "id_ecdsa", "ecdsa", 256)}).status, 0);
    std::string listed = ssh_add(agent, {"-L"}).output;
    std::string priv = read_file_text(agent.data_dir() + "/" + KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(count_of(priv, "-----BEGIN PRIVATE KEY-----"), 1u);
    EXPECT_FALSE(has(priv, "ENCRYPTED"));

    ControlRequest ready;
    ready.message = WM_QUERY_READY;
    int64_t result = -1;
    ASSERT_TRUE(control_call(agent.control_path(), ready, &result));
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
    EXPECT_EQ(agent.wait_for_exit(), 0);
    ProgramRun none = run_program(agent, {TKEYAGENT_PATH, "-k", "-a", agent.socket_path()});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(has(none.output, "no agent is running"));
    for (const char *file : {"agent.sock", "control.sock", "agent.lock"})
        EXPECT_FALSE(std::filesystem::exists(agent.root() / "run" / file)) << file;
    std::string log = agent.log_text();
    // tkeyagent has no run path to the build folder: only the lookup beside
    // the executable can find the crypto module.
    for (const char *line : {"Using Crypto library version 3.", "Crypto module initialization succeeded",
                             "Setting PKI to use non-FIPS", "Key agent is ready to create pipe connections.",
                             "keyagent: Client request too large. Ignored", "keyagent: Key Agent stopped ===========",
                             "keyagent: Process message thread stopped.", "Crypto module cleanup called."})
        EXPECT_TRUE(has(log, line)) << line;

    // A later run starts unlocked with the same keys.
    agent.set_extra_args({});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    AgentClient later(agent.socket_path());
    EXPECT_EQ(later.request(IS_LOCKED), UNLOCKED);
    EXPECT_EQ(later.request(string_request(159, "")), hex_bytes("00000001 06"));
    EXPECT_EQ(ssh_add(agent, {"-L"}).output, listed);
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_TRUE(has(agent.log_text(), "keyagent: UNLOCKED"));

    // A data folder open to others is refused with exit status 1.
    chmod(agent.data_dir().c_str(), 0755);
    EXPECT_FALSE(agent.start());
    EXPECT_EQ(agent.exit_status(), 1);
    EXPECT_TRUE(has(agent.log_text(), "has mode 755"));
}

// A control client that dribbles its request and a hundred agent clients
// that send nothing or half a request hold up no new client. A client that
// sends many requests and reads none of the replies until later gets every
// reply in order, and holds nobody up meanwhile; the 256th connection at
// once is refused, and its place is free again once another client leaves.
// Bytes that the reading rules find impossible end only their own client's
// connection, on every message that reads a string.
TEST(AgentSocket, HostileAndSlowClientsUnreadRepliesAndTheConnectionLimit)
{
    AgentProcess agent({"--empty-passphrase"});
    ASSERT_TRUE(agent.start()) << agent.log_text();
    AgentClient bystander(agent.socket_path());
    for (const char *hostile : {"0000000d 0d 7fffffff 00000000 00000000", "00000005 0d 7fffffff",
                                "00000005 11 7fffffff", "00000005 ca 7fffffff", "00000005 99 7fffffff"}) {
        AgentClient client(agent.socket_path());
        EXPECT_EQ(client.request(hex_bytes(hostile)), Bytes()) << hostile;
        EXPECT_EQ(client.request(QUICK_REQUEST), Bytes()) << "the connection stays open after " << hostile;
        EXPECT_EQ(bystander.request(QUICK_REQUEST), QUICK_REPLY);
    }

    int dribbler = unix_socket_connect(agent.control_path());
    ASSERT_EQ(write(dribbler, "\0", 1), 1);
    std::vector<std::unique_ptr<AgentClient>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<AgentClient>(agent.socket_path()));
        if (i % 2)
            clients.back()->send_bytes(hex_bytes("00000010 0b"));
    }
    EXPECT_EQ(AgentClient(agent.socket_path()).request(QUICK_REQUEST), QUICK_REPLY);
    close(dribbler);
    clients.clear();

    constexpr int FLOOD = 60000;  // replies far beyond a socket's buffer
    AgentClient flooder(agent.socket_path());
    Bytes requests;
    for (int i = 0; i < FLOOD; ++i) {
        Bytes one = i % 2 ? frame(hex_bytes("0b")) : QUICK_REQUEST;
        requests.insert(requests.end(), one.begin(), one.end());
    }
    std::thread sender([&] { flooder.send_bytes(requests); });
    AgentClient other(agent.socket_path());
    EXPECT_EQ(other.request(QUICK_REQUEST), QUICK_REPLY);
    int in_order = 0;
    for (int i = 0; i < FLOOD; ++i)
        in_order += flooder.read_reply() == (i % 2 ? hex_bytes("00000005 0c 00000000") : QUICK_REPLY);
    sender.join();
    EXPECT_EQ(in_order, FLOOD);

    for (int i = 0; i < 252; ++i)  // with `bystander`, `flooder` and `other`, 255
        clients.push_back(std::make_unique<AgentClient>(agent.socket_path()));
    for (auto &client : clients)
        ASSERT_EQ(client->request(QUICK_REQUEST), QUICK_REPLY);
    AgentClient refused(agent.socket_path());
    EXPECT_TRUE(refused.closed_by_peer());
    clients.pop_back();
    EXPECT_EQ(other.request(QUICK_REQUEST), QUICK_REPLY);  // the departure is seen
    EXPECT_EQ(AgentClient(agent.socket_path()).request(QUICK_REQUEST), QUICK_REPLY);
    EXPECT_EQ(agent.stop(SIGINT), 0);
    EXPECT_FALSE(std::filesystem::exists(agent.socket_path()));
    for (const char *line : {"buffer_get_string: bad string length 2147483647",
                             "keyagent: Refused a client: 255 connections are open already"})
        EXPECT_TRUE(has(agent.log_text(), line)) << line;
}
