// tagent.exe under Wine against tkeyagent.exe.

#include <thread>

#include "crypto/signature_check.h"
#include "win32/agent_channels.h"
#include "win32/dialog_driver.h"

namespace {

// The reply to a sign request for the agent's first identity on `pipe`.
// With `remote`, a forwarding notice goes first; it has no reply, so its
// log line is awaited.
Bytes sign_with_first_identity(HANDLE pipe, const std::string &data, uint32_t flags,
                               const WindowsAgent *remote = nullptr)
{
    if (remote) {
        const char *noticed = "Forwarding chain length: 1";
        size_t before = count_of(remote->log(), noticed);
        if (!write_bytes(pipe, forwarding_notice("server.example", "192.0.2.7")) ||
            !remote->log_shows(noticed, before + 1))
            return {};
    }
    auto listed = identities(pipe);
    return listed.empty() ? Bytes() : call(pipe, sign_request(listed.begin()->second, data, flags));
}

// Usage errors start no agent. The user types the key's password into the
// dialog of tagent.exe. The key store is written under a passphrase: when
// TARNWELL_STORE_EXPORT names a folder, the Linux build's test reads it
// back from there. After the restart, with ConfirmKeyOp on, a sign request
// on a connection that gave a forwarding notice waits for the user's Yes
// or No on both pipes, and watch prints each change and lock state.
TEST(TagentExe, AddsListsSignsAndRemovesAKeyThatSurvivesARestart)
{
    WindowsAgent agent;
    for (const char *arguments : {"frobnicate", "set AllowAdd maybe", "remove a b"}) {
        ToolResult result = agent.tagent(arguments);
        EXPECT_EQ(result.status, 2) << arguments;
        EXPECT_EQ(result.out.rfind("tagent: ", 0), 0u) << result.out;
    }
    std::string help = agent.tagent("--help").out;
    EXPECT_EQ(help.rfind("usage: tagent COMMAND\r\n", 0), 0u) << help;
    for (const char *windows_only : {"asked in a dialog", "1 system: the user's \"MY\" certificate store"})
        EXPECT_NE(help.find(windows_only), std::string::npos) << windows_only;
    for (const char *posix_only : {"-a PATH", "pinentry", "NSS"})
        EXPECT_EQ(help.find(posix_only), std::string::npos) << posix_only;
    EXPECT_EQ(find_agent_window(), nullptr) << "no agent is started for a usage error";

    agent.seed_passphrase("shared words");
    ASSERT_NE(agent.start(), nullptr) << agent.log();
    std::string passphrase = agent.path("passphrase.txt");
    std::ofstream(passphrase, std::ios::binary) << "shared words\n";
    const std::string unlock = "unlock --passphrase-file \"" + passphrase + "\"";
    ASSERT_EQ(agent.tagent(unlock).status, 0);
    std::string key_file = agent.path("id_shared.pem");
    PkeyPtr key(write_pem_key(key_file, "RSA", "key password"));
    std::thread user([] { answer_dialog(L"Key Passphrase", {{126, L"key password"}}); });
    ToolResult added = agent.tagent("add \"" + key_file + "\"");
    user.join();
    EXPECT_EQ(added.status, 0) << added.out;
    EXPECT_NE(added.out.find("Identity added: "), std::string::npos) << added.out;
    ToolResult listed = agent.tagent("list");
    EXPECT_NE(listed.out.find("RSA 2048  SHA256:"), std::string::npos) << listed.out;

    EXPECT_EQ(agent.close(), 0);
    std::string stored = read_file_text(agent.path("tAgentKeys"));
    EXPECT_EQ(count_of(stored, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), 1u) << stored;
    char target[MAX_PATH] = {};
    if (GetEnvironmentVariableA("TARNWELL_STORE_EXPORT", target, sizeof target)) {
        for (const char *name : {"tAgent", "tAgentKeys", "tAgentKeys.pub"})
            EXPECT_TRUE(std::filesystem::copy_file(agent.path(name), std::filesystem::path(target) / name)) << name;
        FILE *file = fopen((std::filesystem::path(target) / "id_shared.pem").string().c_str(), "wb");
        PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(file);
    }

    HWND window = agent.start();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(agent.tagent(unlock).status, 0);
    EXPECT_EQ(agent.tagent("list").out, listed.out) << "the key store was read back";
    ASSERT_EQ(SendMessageW(window, 1029, 0, 1), 1);
    const std::string data = "data that a server asks to have signed";
    Bytes reply = sign_with_first_identity(agent_pipe_open(window).get(), data, 2);
    ASSERT_EQ(reply_type(reply), SIGN_RESPONSE) << "a local request is not asked\n" << agent.log();
    expect_verifies(signature_of(reply), key.get(), "rsa-sha2-256", "SHA256", "rsa", text_bytes(data));

    for (bool openssh : {false, true}) {
        for (int button : {IDYES, IDNO}) {
            SCOPED_TRACE(testing::Message() << (openssh ? "OpenSSH pipe " : "own pipe ") << button);
            std::thread user([&, button] {
                HWND box = wait_for_dialog(utf8_to_wide(program_text(TEXT_APPLICATION_TITLE)));
                ASSERT_NE(box, nullptr);
                EXPECT_NE(static_texts(box).find(L"'" + utf8_to_wide(key_file) + L"'."), std::wstring::npos)
                    << "the key is named";
                press(box, button);
            });
            WinHandle pipe = openssh ? openssh_pipe_open() : agent_pipe_open(window);
            reply = sign_with_first_identity(pipe.get(), "remote", 0, &agent);
            user.join();
            EXPECT_EQ(reply_type(reply), button == IDYES ? SIGN_RESPONSE : FAILURE) << agent.log();
            if (button == IDYES) {
                EXPECT_EQ(parse_blob(signature_of(reply)).name, "rsa-sha2-256");
            }
        }
    }
    EXPECT_EQ(count_of(agent.log(), "User rejected a request from a remote server to issue a signature"), 2u);

    // watch prints each change notice and each change of the lock state,
    // and ends with the agent. The locked agent logs the registration.
    std::string out = agent.path("watch.out");
    EXPECT_EQ(agent.tagent("lock").status, 0);
    PROCESS_INFORMATION watcher = start_process(program_path("tagent.exe"), L"tagent.exe watch", out);
    EXPECT_TRUE(agent.log_shows("register refresh"));
    std::string expected;
    for (const std::string &command : {unlock, std::string("lock"), unlock, std::string("remove --all")}) {
        EXPECT_EQ(agent.tagent(command).status, 0) << command;
        expected += "changed\r\n" + std::string(command == "lock" ? "locked\r\n" : command == unlock ? "unlocked\r\n" : "");
        EXPECT_TRUE(eventually([&] { return read_file_text(out) == expected; })) << read_file_text(out);
    }
    EXPECT_NE(agent.tagent("list").out.find("The agent has no identities."), std::string::npos);
    EXPECT_EQ(agent.tagent("set AllowAdd no").out, "AllowAdd changed\r\n");
    EXPECT_EQ(agent.tagent("stop").status, 0);
    EXPECT_EQ(wait_exit(&watcher), 0);
    EXPECT_EQ(agent.close(), 0);
}

}  // namespace
