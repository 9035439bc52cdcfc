// tagent.exe under Wine against tkeyagent.exe: a PEM key added (its
// password typed into dialog 219), listed, kept across a restart, used to
// sign through the pipe (checked with OpenSSL) and removed; a remote sign
// confirmed or refused by the user; watch.
#include <windows.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "app/program_texts.h"
#include "app/win32/agent_client_access.h"
#include "win32/dialog_driver.h"
#include "win32/windows_agent.h"

namespace {

constexpr uint8_t FAILURE = 5, REQUEST_IDENTITIES = 11, IDENTITIES_ANSWER = 12, SIGN_REQUEST = 13,
                  SIGN_RESPONSE = 14, FORWARDING_NOTICE = 206;
constexpr uint32_t RSA_SHA2_256 = 2;

struct ToolResult {
    long status = -1;
    std::string out, err;
};

// Starts tagent.exe with `arguments`, its output into `out` and `err`.
PROCESS_INFORMATION start_tagent(const WindowsAgent &agent, const std::string &arguments, const std::string &out,
                                 const std::string &err)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    auto open = [&](const std::string &path) {
        return CreateFileW(utf8_to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
    };
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = open(out);
    startup.hStdError = open(err);
    startup.hStdInput = nullptr;
    std::wstring program = utf8_to_wide(platform_executable_dir() + "tagent.exe");
    std::wstring line = L"tagent.exe " + utf8_to_wide(arguments);
    agent.use_folder();
    PROCESS_INFORMATION process = start_process(program, line, true, &startup);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    return process;
}

// Runs tagent.exe with `arguments` to its end.
ToolResult run_tagent(const WindowsAgent &agent, const std::string &arguments)
{
    std::string out_path = agent.path("tagent.out"), err_path = agent.path("tagent.err");
    PROCESS_INFORMATION process = start_tagent(agent, arguments, out_path, err_path);
    ToolResult result;
    result.status = WindowsAgent::wait_exit(&process);
    result.out = read_file_text(out_path);
    result.err = read_file_text(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

EVP_PKEY *write_encrypted_rsa_key(const std::string &path, const char *password)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    FILE *file = fopen(path.c_str(), "wb");
    PEM_write_PrivateKey(file, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char *>(password));
    fclose(file);
    return key;
}

// A new unencrypted P-256 key in PEM at `name` in the agent's folder; its path.
std::string write_ecdsa_key(const WindowsAgent &agent, const char *name)
{
    std::string path = agent.path(name);
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    FILE *file = fopen(path.c_str(), "wb");
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(file);
    EVP_PKEY_free(key);
    return path;
}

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
    uint8_t type = 0;  // the reply's message number
    std::string name;  // the signature's algorithm
    SecureBytes signature;
};

// Asks the agent's first identity to sign `data` through a pipe of its own.
// With `remote`, a forwarding notice goes first; it has no reply, and the
// pipe takes one request per read, so its log line is awaited.
SignReply sign_with_first_identity(HWND agent_window, const std::string &data, uint32_t flags,
                                   const WindowsAgent *remote = nullptr)
{
    WinHandle pipe = agent_pipe_open(agent_window);
    Buffer list, listed, sign, signed_reply, signature;
    SignReply result;
    if (remote) {
        Buffer notice, framed;
        buffer_put_char(&notice, FORWARDING_NOTICE);
        buffer_put_cstring(&notice, "server.example");
        buffer_put_cstring(&notice, "192.0.2.7");
        buffer_put_int(&notice, 22);
        buffer_put_buffer_string(&framed, &notice);
        const char *noticed = "Forwarding chain length: 1";
        size_t before = count_of(remote->log(), noticed);
        DWORD written = 0;
        if (!WriteFile(pipe.get(), buffer_ptr(&framed), buffer_len(&framed), &written, nullptr))
            return result;
        for (int i = 0; i < 200 && count_of(remote->log(), noticed) == before; ++i)
            Sleep(50);
    }
    buffer_put_char(&list, REQUEST_IDENTITIES);
    if (!agent_pipe_request(pipe.get(), list, IDENTITIES_ANSWER, &listed))
        return result;
    buffer_get_char(&listed);
    // One RSA key is listed once per signature name.
    if (buffer_get_int(&listed) == 0)
        return result;
    SecureBytes blob = buffer_get_string(&listed);
    buffer_put_char(&sign, SIGN_REQUEST);
    buffer_put_string(&sign, blob.data(), static_cast<uint32_t>(blob.size()));
    buffer_put_string(&sign, data.data(), static_cast<uint32_t>(data.size()));
    buffer_put_int(&sign, flags);
    if (!agent_pipe_call(pipe.get(), sign, &signed_reply))
        return result;
    result.type = buffer_get_char(&signed_reply);
    if (result.type != SIGN_RESPONSE)
        return result;
    SecureBytes bytes = buffer_get_string(&signed_reply);
    buffer_append(&signature, bytes.data(), static_cast<uint32_t>(bytes.size()));
    result.name = buffer_get_string_text(&signature);
    result.signature = buffer_get_string(&signature);
    return result;
}

TEST(TagentExe, AddsListsSignsAndRemovesAKeyThatSurvivesARestart)
{
    WindowsAgent agent;
    agent.seed_passphrase("");
    ASSERT_NE(agent.start(), nullptr) << agent.log();
    std::string key_file = agent.path("id_rsa.pem");
    EVP_PKEY *key = write_encrypted_rsa_key(key_file, "key password");

    // The user types the key's password into the dialog of tagent.exe.
    std::thread user([] {
        HWND dialog = wait_for_dialog(L"Key Passphrase");
        ASSERT_NE(dialog, nullptr);
        type_into(dialog, 126, L"key password");
        press(dialog, IDOK);
    });
    ToolResult added = run_tagent(agent, "add \"" + key_file + "\"");
    user.join();
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.out.find("Identity added: "), std::string::npos) << added.out;

    ToolResult listed = run_tagent(agent, "list");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("RSA 2048  SHA256:"), std::string::npos) << listed.out;

    EXPECT_EQ(agent.close(), 0);
    HWND window = agent.start();
    ASSERT_NE(window, nullptr);
    ToolResult relisted = run_tagent(agent, "list");
    EXPECT_EQ(relisted.out, listed.out) << "the key store was read back";

    const std::string data = "data that a server asks to have signed";
    SignReply reply = sign_with_first_identity(window, data, RSA_SHA2_256);
    ASSERT_EQ(reply.type, SIGN_RESPONSE) << agent.log();
    EXPECT_EQ(reply.name, "rsa-sha2-256");
    EXPECT_TRUE(verifies(key, reply.signature, data));
    EXPECT_FALSE(verifies(key, reply.signature, data + "."));

    EXPECT_EQ(run_tagent(agent, "remove --all").status, 0);
    ToolResult empty = run_tagent(agent, "list");
    EXPECT_NE(empty.out.find("The agent has no identities."), std::string::npos) << empty.out;
    EXPECT_EQ(run_tagent(agent, "set AllowAdd no").out, "AllowAdd changed\r\n");
    EXPECT_EQ(run_tagent(agent, "stop").status, 0);
    EXPECT_EQ(agent.close(), 0);
    EVP_PKEY_free(key);
}

// With ConfirmKeyOp on, a sign request on a connection that gave a
// forwarding notice waits for the user's Yes or No in a message box.
TEST(TagentExe, RemoteSignAsksTheUserWhenConfirmKeyOpIsOn)
{
    WindowsAgent agent;
    agent.seed_passphrase("");
    HWND window = agent.start();
    ASSERT_NE(window, nullptr) << agent.log();
    std::string key_file = write_ecdsa_key(agent, "id_ecdsa.pem");
    ASSERT_EQ(run_tagent(agent, "add \"" + key_file + "\"").status, 0);
    ASSERT_EQ(SendMessageW(window, 1029, 0, 1), 1);

    EXPECT_EQ(sign_with_first_identity(window, "local", 0).type, SIGN_RESPONSE) << "a local request is not asked";
    for (int button : {IDYES, IDNO}) {
        std::thread user([button] {
            HWND box = wait_for_dialog(utf8_to_wide(program_text(TEXT_APPLICATION_TITLE)));
            ASSERT_NE(box, nullptr);
            EXPECT_NE(static_texts(box).find(L"id_ecdsa"), std::wstring::npos) << "the key is named";
            press(box, button);
        });
        SignReply reply = sign_with_first_identity(window, "remote", 0, &agent);
        user.join();
        EXPECT_EQ(reply.type, button == IDYES ? SIGN_RESPONSE : FAILURE) << agent.log();
        EXPECT_EQ(reply.name, button == IDYES ? "ecdsa-sha2-nistp256" : "");
    }
    EXPECT_NE(agent.log().find("User rejected a request from a remote server to issue a signature"),
              std::string::npos);
    EXPECT_EQ(agent.close(), 0);
}

// watch prints each change notice and each change of the lock state, and
// ends with the agent.
TEST(TagentExe, WatchSeesChangesAndLocksAndEndsWithTheAgent)
{
    WindowsAgent agent;
    agent.seed_passphrase("");
    ASSERT_NE(agent.start(), nullptr) << agent.log();
    std::string out = agent.path("watch.out"), err = agent.path("watch.err"), empty = agent.path("empty.txt");
    std::ofstream(empty, std::ios::binary) << "\n";
    // The locked agent logs the registration: from then on every change is seen.
    EXPECT_EQ(run_tagent(agent, "lock").status, 0);
    PROCESS_INFORMATION watcher = start_tagent(agent, "watch", out, err);
    for (int i = 0; i < 200 && agent.log().find("register refresh") == std::string::npos; ++i)
        Sleep(50);
    std::string expected;
    auto wait_for = [&](const char *lines) {
        expected += lines;
        for (int i = 0; i < 200 && read_file_text(out) != expected; ++i)
            Sleep(50);
        EXPECT_EQ(read_file_text(out), expected);
    };
    const std::string unlock = "unlock --passphrase-file \"" + empty + "\"";
    EXPECT_EQ(run_tagent(agent, unlock).status, 0);
    wait_for("changed\r\nunlocked\r\n");
    EXPECT_EQ(run_tagent(agent, "lock").status, 0);
    wait_for("changed\r\nlocked\r\n");
    EXPECT_EQ(run_tagent(agent, unlock).status, 0);
    wait_for("changed\r\nunlocked\r\n");
    EXPECT_EQ(run_tagent(agent, "remove --all").status, 0);
    wait_for("changed\r\n");

    EXPECT_EQ(run_tagent(agent, "stop").status, 0);
    EXPECT_EQ(WindowsAgent::wait_exit(&watcher), 0) << read_file_text(err);
    EXPECT_EQ(agent.close(), 0);
}

TEST(TagentExe, HelpAndUsageErrors)
{
    WindowsAgent agent;
    for (const char *arguments : {"frobnicate", "set AllowAdd maybe", "remove a b"}) {
        ToolResult result = run_tagent(agent, arguments);
        EXPECT_EQ(result.status, 2) << arguments;
        EXPECT_EQ(result.err.rfind("tagent: ", 0), 0u) << result.err;
    }
    ToolResult help = run_tagent(agent, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: tagent COMMAND\r\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("asked in a dialog"), std::string::npos);
    EXPECT_EQ(help.out.find("-a PATH"), std::string::npos);
    EXPECT_EQ(help.out.find("pinentry"), std::string::npos);
    EXPECT_NE(help.out.find("1 system: the user's \"MY\" certificate store"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("NSS"), std::string::npos);
    EXPECT_EQ(find_agent_window(), nullptr) << "no agent is started for a usage error";
}

// The key store written here under a passphrase, with the key it holds, is
// what the Linux build's test reads back when TARNWELL_STORE_EXPORT names a
// folder for them: the two builds share one file format.
TEST(TagentExe, WritesAKeyStoreUnderAPassphrase)
{
    WindowsAgent agent;
    agent.seed_passphrase("shared words");
    ASSERT_NE(agent.start(), nullptr) << agent.log();
    std::string passphrase = agent.path("passphrase.txt");
    std::ofstream(passphrase, std::ios::binary) << "shared words\n";
    ASSERT_EQ(run_tagent(agent, "unlock --passphrase-file \"" + passphrase + "\"").status, 0);
    std::string key_file = write_ecdsa_key(agent, "id_shared.pem");
    ASSERT_EQ(run_tagent(agent, "add \"" + key_file + "\"").status, 0);
    EXPECT_EQ(agent.close(), 0);
    std::string stored = read_file_text(agent.path("tAgentKeys"));
    EXPECT_EQ(count_of(stored, "-----BEGIN ENCRYPTED PRIVATE KEY-----"), 1u) << stored;

    char target[MAX_PATH] = {};
    if (!GetEnvironmentVariableA("TARNWELL_STORE_EXPORT", target, sizeof target))
        return;
    for (const char *name : {"tAgent", "tAgentKeys", "tAgentKeys.pub", "id_shared.pem"})
        EXPECT_TRUE(std::filesystem::copy_file(agent.path(name), std::filesystem::path(target) / name)) << name;
}

}  // namespace
