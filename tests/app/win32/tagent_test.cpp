// tagent.exe under Wine against tkeyagent.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/program_texts.h"
#include "support/requests.h"
#include "win32/agent_channels.h"
#include "win32/dialog_driver.h"

namespace {

bool verifies(EVP_PKEY *key, const SecureBytes &signature, const std::string &data)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, signature.data(), signature.size(), reinterpret_cast<const uint8_t *>(data.data()),
                               data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

struct SignReply {
    int type = -1;     // the reply's message number
    std::string name;  // the signature's algorithm
    SecureBytes signature;
};

// Asks the agent's first identity to sign `data` on `pipe`. With `remote`,
// a forwarding notice goes first; it has no reply, so its log line is
// awaited.
SignReply sign_with_first_identity(HANDLE pipe, const std::string &data, uint32_t flags,
                                   const WindowsAgent *remote = nullptr)
{
    SignReply result;
    if (remote) {
        const char *noticed = "Forwarding chain length: 1";
        size_t before = count_of(remote->log(), noticed);
        if (!write_bytes(pipe, forwarding_notice("server.example", "192.0.2.7")) ||
            !remote->log_shows(noticed, before + 1))
            return result;
    }
    Buffer listed, reply, signature;
    Bytes list = pipe_call(pipe, {REQUEST_IDENTITIES});
    buffer_append(&listed, list.data(), static_cast<uint32_t>(list.size()));
    if (reply_type(list) != IDENTITIES_ANSWER || (buffer_get_char(&listed), buffer_get_int(&listed)) == 0)
        return result;
    SecureBytes blob = buffer_get_string(&listed);
    Bytes request = sign_request(Bytes(blob.begin(), blob.end()), data, flags);
    Bytes answer = pipe_call(pipe, Bytes(request.begin() + 4, request.end()));
    result.type = reply_type(answer);
    if (result.type != SIGN_RESPONSE)
        return result;
    buffer_append(&reply, answer.data() + 1, static_cast<uint32_t>(answer.size() - 1));
    SecureBytes bytes = buffer_get_string(&reply);
    buffer_append(&signature, bytes.data(), static_cast<uint32_t>(bytes.size()));
    result.name = buffer_get_string_text(&signature);
    result.signature = buffer_get_string(&signature);
    return result;
}

// The user types the key's password into the dialog of tagent.exe. The key
// store is written under a passphrase: when TARNWELL_STORE_EXPORT names a
// folder, the Linux build's test reads it back from there.
TEST(TagentExe, AddsListsSignsAndRemovesAKeyThatSurvivesARestart)
{
    WindowsAgent agent;
    agent.seed_passphrase("shared words");
    ASSERT_NE(agent.start(), nullptr) << agent.log();
    std::string passphrase = agent.path("passphrase.txt");
    std::ofstream(passphrase, std::ios::binary) << "shared words\n";
    ASSERT_EQ(agent.tagent("unlock --passphrase-file \"" + passphrase + "\"").status, 0);
    std::string key_file = agent.path("id_shared.pem");
    EVP_PKEY *key = write_pem_key(key_file, "RSA", "key password");
    std::thread user([] {
        HWND dialog = wait_for_dialog(L"Key Passphrase");
        ASSERT_NE(dialog, nullptr);
        type_into(dialog, 126, L"key password");
        press(dialog, IDOK);
    });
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
        PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(file);
    }

    HWND window = agent.start();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(agent.tagent("unlock --passphrase-file \"" + passphrase + "\"").status, 0);
    EXPECT_EQ(agent.tagent("list").out, listed.out) << "the key store was read back";
    const std::string data = "data that a server asks to have signed";
    SignReply reply = sign_with_first_identity(agent_pipe_open(window).get(), data, 2);
    ASSERT_EQ(reply.type, SIGN_RESPONSE) << agent.log();
    EXPECT_EQ(reply.name, "rsa-sha2-256");
    EXPECT_TRUE(verifies(key, reply.signature, data));
    EXPECT_FALSE(verifies(key, reply.signature, data + "."));
    EVP_PKEY_free(key);

    EXPECT_EQ(agent.tagent("remove --all").status, 0);
    EXPECT_NE(agent.tagent("list").out.find("The agent has no identities."), std::string::npos);
    EXPECT_EQ(agent.tagent("set AllowAdd no").out, "AllowAdd changed\r\n");
    EXPECT_EQ(agent.tagent("stop").status, 0);
    EXPECT_EQ(agent.close(), 0);
}

// With ConfirmKeyOp on, a sign request on a connection that gave a
// forwarding notice waits for the user's Yes or No, on the agent's own pipe
// and on the OpenSSH pipe alike.
TEST(TagentExe, RemoteSignAsksTheUserWhenConfirmKeyOpIsOn)
{
    WindowsAgent agent;
    agent.seed_passphrase("");
    HWND window = agent.start();
    ASSERT_NE(window, nullptr) << agent.log();
    std::string key_file = agent.path("id_ecdsa.pem");
    EVP_PKEY_free(write_pem_key(key_file, "EC"));
    ASSERT_EQ(agent.tagent("add \"" + key_file + "\"").status, 0);
    ASSERT_EQ(SendMessageW(window, 1029, 0, 1), 1);

    EXPECT_EQ(sign_with_first_identity(agent_pipe_open(window).get(), "local", 0).type, SIGN_RESPONSE)
        << "a local request is not asked";
    for (bool openssh : {false, true}) {
        for (int button : {IDYES, IDNO}) {
            SCOPED_TRACE(testing::Message() << (openssh ? "OpenSSH pipe " : "own pipe ") << button);
            std::thread user([button] {
                HWND box = wait_for_dialog(utf8_to_wide(program_text(TEXT_APPLICATION_TITLE)));
                ASSERT_NE(box, nullptr);
                EXPECT_NE(static_texts(box).find(L"id_ecdsa"), std::wstring::npos) << "the key is named";
                press(box, button);
            });
            WinHandle pipe = openssh ? openssh_pipe_open() : agent_pipe_open(window);
            SignReply reply = sign_with_first_identity(pipe.get(), "remote", 0, &agent);
            user.join();
            EXPECT_EQ(reply.type, button == IDYES ? SIGN_RESPONSE : FAILURE) << agent.log();
            EXPECT_EQ(reply.name, button == IDYES ? "ecdsa-sha2-nistp256" : "");
        }
    }
    EXPECT_EQ(count_of(agent.log(), "User rejected a request from a remote server to issue a signature"), 2u);

    // watch prints each change notice and each change of the lock state,
    // and ends with the agent. The locked agent logs the registration.
    std::string empty = agent.path("empty.txt"), out = agent.path("watch.out");
    std::ofstream(empty, std::ios::binary) << "\n";
    EXPECT_EQ(agent.tagent("lock").status, 0);
    PROCESS_INFORMATION watcher = start_process(program_path("tagent.exe"), L"tagent.exe watch", out);
    EXPECT_TRUE(agent.log_shows("register refresh"));
    std::string expected;
    const std::string unlock = "unlock --passphrase-file \"" + empty + "\"";
    for (const std::string &command : {unlock, std::string("lock"), unlock, std::string("remove --all")}) {
        EXPECT_EQ(agent.tagent(command).status, 0) << command;
        expected += "changed\r\n" + std::string(command == "lock" ? "locked\r\n" : command == unlock ? "unlocked\r\n" : "");
        EXPECT_TRUE(eventually([&] { return read_file_text(out) == expected; })) << read_file_text(out);
    }
    EXPECT_EQ(agent.tagent("stop").status, 0);
    EXPECT_EQ(wait_exit(&watcher), 0);
    EXPECT_EQ(agent.close(), 0);
}

TEST(TagentExe, HelpAndUsageErrors)
{
    WindowsAgent agent;
    for (const char *arguments : {"frobnicate", "set AllowAdd maybe", "remove a b"}) {
        ToolResult result = agent.tagent(arguments);
        EXPECT_EQ(result.status, 2) << arguments;
        EXPECT_EQ(result.out.rfind("tagent: ", 0), 0u) << result.out;
    }
    std::string help = agent.tagent("--help").out;
    EXPECT_EQ(help.rfind("usage: tagent COMMAND\r\n", 0), 0u) << help;
    EXPECT_NE(help.find("asked in a dialog"), std::string::npos);
    EXPECT_NE(help.find("1 system: the user's \"MY\" certificate store"), std::string::npos) << help;
    for (const char *posix_only : {"-a PATH", "pinentry", "NSS"})
        EXPECT_EQ(help.find(posix_only), std::string::npos) << posix_only;
    EXPECT_EQ(find_agent_window(), nullptr) << "no agent is started for a usage error";
}

}  // namespace
