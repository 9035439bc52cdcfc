#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/identity_table.h"
#include "agent/key_store.h"
#include "agent/key_store_files.h"
#include "crypto/private_key_pem.h"
#include "keys/key_material.h"
#include "support/agent_state.h"
#include "support/identity_fixture.h"
#include "support/log_capture.h"

namespace {

// Keys are made once: generating them dominates the run time otherwise.
const Key *sample_key(size_t i)
{
    static std::vector<KeyPtr> keys;
    if (keys.empty()) {
        keys.push_back(key_generate(KEY_RSA, 2048));
        keys.push_back(key_generate(KEY_ECDSA, 256));
        keys.push_back(key_generate(KEY_DSA, 1024));
        keys.push_back(key_generate(KEY_ECDSA, 384));
        keys.push_back(key_generate(KEY_ECDSA, 521));
    }
    return keys.at(i).get();
}

KeyPtr copy_key(size_t i)
{
    const Key *from = sample_key(i);
    KeyPtr key = key_new(from->type);
    key->pkey.reset(EVP_PKEY_dup(from->pkey.get()));
    key->ecdsa_nid = from->ecdsa_nid;
    return key;
}

bool has_private_half(const Key *key)
{
    return key->pkey && pkey_get_bn(key->pkey.get(), key->type == KEY_RSA ? "d" : "priv") != nullptr;
}

// The PEM blocks of a private file, in order.
std::vector<std::string> pem_blocks(const std::string &text)
{
    std::vector<std::string> blocks;
    for (size_t at = text.find("-----BEGIN "); at != std::string::npos; at = text.find("-----BEGIN ", at + 1)) {
        size_t end = text.find("-----END ", at);
        end = text.find('\n', end) + 1;
        blocks.push_back(text.substr(at, end - at));
        at = end - 1;
    }
    return blocks;
}

bool decrypts_with(const std::string &block, const char *password)
{
    size_t consumed = 0;
    return private_key_pem_read(block.data(), block.size(), password, &consumed) != nullptr;
}

// The loaded key signs, and the original key's public half verifies it.
bool signs_like(const Key *loaded, const Key *original)
{
    const unsigned char message[] = "sign me";
    unsigned char signature[1024];
    size_t length = sizeof signature;
    EVP_MD_CTX *sign = EVP_MD_CTX_new(), *check = EVP_MD_CTX_new();
    bool ok = EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, loaded->pkey.get()) == 1 &&
              EVP_DigestSign(sign, signature, &length, message, sizeof message) == 1 &&
              EVP_DigestVerifyInit(check, nullptr, EVP_sha256(), nullptr, original->pkey.get()) == 1 &&
              EVP_DigestVerify(check, signature, length, message, sizeof message) == 1;
    EVP_MD_CTX_free(sign);
    EVP_MD_CTX_free(check);
    return ok;
}

struct Listed {
    std::string name;
    std::string comment;
    bool is_private;
};

std::vector<Listed> table_two()
{
    std::vector<Listed> listed;
    for (auto &identity : identity_table_for_version(2)->identities)
        listed.push_back({identity->key->name, identity->comment.value_or("<none>"), has_private_half(identity->key.get())});
    return listed;
}

std::vector<std::string> names_of(const std::vector<Listed> &listed)
{
    std::vector<std::string> names;
    for (const auto &l : listed)
        names.push_back(l.name);
    return names;
}

class KeyStore : public AgentStateTest {
protected:
    void SetUp() override
    {
        AgentStateTest::SetUp();
        identity_tables_init();
    }
    void TearDown() override
    {
        identity_tables_init();
        AgentStateTest::TearDown();
    }
    // What the next start reads: the public file at once, the private file
    // once the passphrase is known.
    void restart_and_load()
    {
        identity_tables_init();
        load_public_key_store();
        load_private_key_store();
    }
};

}  // namespace

TEST_F(KeyStore, SavesBothFilesAndLoadsThemBack)
{
    set_agent_passphrase("store pass", 0);
    add_test_identity(copy_key(0), "rsa comment", "id_RSA_2048");
    add_test_identity(copy_key(1), "ec comment", "id_ECDSA_256");
    add_test_identity(copy_key(2), "temporary", "id_DSA_1024", 0, 1);
    Identity *unnamed = add_test_identity(copy_key(3), "", "");
    unnamed->comment.reset();
    identity_add(identity_table_for_version(1), make_identity_record(copy_key(4), std::string("v1"), 0, 0, 0));
    identity_table_for_version(1)->identities.back()->key->name = "v1 key";
    save_key_store();

    std::string pub = file_text(KEY_STORE_PUBLIC_FILE);
    std::string priv = file_text(KEY_STORE_PRIVATE_FILE);
    // Table 2 in order, then table 1; the temporary key nowhere; a key
    // without a name gets one; an absent comment leaves no blank.
    EXPECT_EQ(pub.find("id_RSA_2048\nssh-rsa AAAA"), 0u);
    EXPECT_NE(pub.find(" rsa comment\nid_ECDSA_256\necdsa-sha2-nistp256 AAAA"), std::string::npos);
    EXPECT_NE(pub.find(" ec comment\nid_ECDSA_384\necdsa-sha2-nistp384 AAAA"), std::string::npos);
    EXPECT_NE(pub.find("=\nv1 key\necdsa-sha2-nistp521 "), std::string::npos);
    EXPECT_EQ(pub.substr(pub.size() - 4), " v1\n");
    EXPECT_EQ(pub.find("id_DSA_1024"), std::string::npos);
    EXPECT_EQ(pub.find("temporary"), std::string::npos);
    EXPECT_EQ(count_of(pub, "\n"), 8u);

    EXPECT_EQ(priv.find("id_RSA_2048\n-----BEGIN ENCRYPTED PRIVATE KEY-----\n"), 0u);
    EXPECT_NE(priv.find("-----END ENCRYPTED PRIVATE KEY-----\n\nid_ECDSA_256\n-----BEGIN"), std::string::npos);
    EXPECT_NE(priv.find("\n\nv1 key\n-----BEGIN"), std::string::npos);
    EXPECT_EQ(priv.substr(priv.size() - 2), "\n\n");
    std::vector<std::string> blocks = pem_blocks(priv);
    ASSERT_EQ(blocks.size(), 4u);
    for (const auto &block : blocks) {
        EXPECT_NE(block.find("ENCRYPTED"), std::string::npos);
        EXPECT_TRUE(decrypts_with(block, "store pass"));
    }
#if !defined(_WIN32)  // Windows files take their folder's access list instead of a mode
    EXPECT_EQ(std::filesystem::status(path(KEY_STORE_PRIVATE_FILE)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

    // A new run: the public file lists every stored key at once, as public
    // keys; the private load turns them into private keys in table 2.
    identity_tables_init();
    load_public_key_store();
    std::vector<Listed> listed = table_two();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"id_RSA_2048", "id_ECDSA_256", "id_ECDSA_384", "v1 key"}));
    EXPECT_EQ(listed[0].comment, "rsa comment");
    EXPECT_EQ(listed[2].comment, "<none>");
    for (const auto &l : listed)
        EXPECT_FALSE(l.is_private) << l.name;

    load_private_key_store();
    listed = table_two();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"id_RSA_2048", "id_ECDSA_256", "id_ECDSA_384", "v1 key"}));
    EXPECT_EQ(listed[1].comment, "ec comment");
    EXPECT_EQ(listed[3].comment, "v1");
    for (const auto &l : listed)
        EXPECT_TRUE(l.is_private) << l.name;
    EXPECT_EQ(identity_table_for_version(1)->nentries, 0);
    EXPECT_EQ(identity_table_for_version(2)->nentries, 4);
}

TEST_F(KeyStore, EncryptionFollowsThePassphraseAndIsNotRepeated)
{
    set_agent_passphrase("", 1);
    add_test_identity(copy_key(0), "a", "a");
    add_test_identity(copy_key(1), "b", "b");
    save_key_store();
    std::string plain = file_text(KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(plain.find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(pem_blocks(plain).size(), 2u);

    ASSERT_EQ(change_agent_passphrase("", "first", 0), 1);
    std::string first = file_text(KEY_STORE_PRIVATE_FILE);
    for (const auto &block : pem_blocks(first))
        EXPECT_TRUE(decrypts_with(block, "first"));

    // Encryption uses a fresh salt each time: unchanged blocks show that a
    // save reuses what it encrypted before, even after a reload.
    add_test_identity(copy_key(3), "c", "c");
    save_key_store();
    std::string again = file_text(KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(again.substr(0, first.size()), first);
    restart_and_load();
    ASSERT_EQ(table_two().size(), 3u);
    save_key_store();
    EXPECT_EQ(file_text(KEY_STORE_PRIVATE_FILE), again);

    // A change encrypts everything again under the new passphrase.
    ASSERT_EQ(change_agent_passphrase("first", "second", 0), 1);
    std::vector<std::string> blocks = pem_blocks(file_text(KEY_STORE_PRIVATE_FILE));
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto &block : blocks) {
        EXPECT_NE(block.find("ENCRYPTED"), std::string::npos);
        EXPECT_TRUE(decrypts_with(block, "second"));
        EXPECT_FALSE(decrypts_with(block, "first"));
    }
    ASSERT_EQ(change_agent_passphrase("second", "", 1), 1);
    EXPECT_EQ(file_text(KEY_STORE_PRIVATE_FILE).find("ENCRYPTED"), std::string::npos);
}

TEST_F(KeyStore, TemporaryKeysAreNeverWrittenButTheFilesAreRewritten)
{
    set_agent_passphrase("pw", 0);
    add_test_identity(copy_key(1), "kept", "kept");
    save_key_store();
    std::string pub = file_text(KEY_STORE_PUBLIC_FILE);
    auto written = std::filesystem::last_write_time(path(KEY_STORE_PUBLIC_FILE));
    std::filesystem::last_write_time(path(KEY_STORE_PUBLIC_FILE), written - std::chrono::hours(1));
    std::filesystem::last_write_time(path(KEY_STORE_PRIVATE_FILE), written - std::chrono::hours(1));

    add_test_identity(copy_key(3), "temp", "temp", 0, 1);
    save_key_store();
    EXPECT_EQ(file_text(KEY_STORE_PUBLIC_FILE), pub);
    EXPECT_EQ(file_text(KEY_STORE_PRIVATE_FILE).find("temp"), std::string::npos);
    EXPECT_GE(std::filesystem::last_write_time(path(KEY_STORE_PUBLIC_FILE)), written);
    EXPECT_GE(std::filesystem::last_write_time(path(KEY_STORE_PRIVATE_FILE)), written);

    // Nothing is written while the passphrase is unknown: the private keys
    // could not be.
    forget_agent_passphrase();
    identity_tables_init();
    save_key_store();
    EXPECT_EQ(file_text(KEY_STORE_PUBLIC_FILE), pub);
}

TEST_F(KeyStore, CommentsFollowPositionAndEmptyPrivateFileKeepsPublicKeys)
{
    LogCapture log(SYSLOG_LEVEL_DEBUG1);
    set_agent_passphrase("pw", 0);
    add_test_identity(copy_key(0), "first comment", "one");
    add_test_identity(copy_key(1), "second comment", "two");
    save_key_store();

    // The private records swapped: each key takes the comment of the
    // identity at its position, not its own.
    std::string priv = file_text(KEY_STORE_PRIVATE_FILE);
    size_t second = priv.find("two\n");
    write_file(KEY_STORE_PRIVATE_FILE, priv.substr(second) + priv.substr(0, second));
    restart_and_load();
    std::vector<Listed> listed = table_two();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "two");
    EXPECT_EQ(listed[0].comment, "first comment");
    EXPECT_EQ(listed[1].name, "one");
    EXPECT_EQ(listed[1].comment, "second comment");

    // More private keys than saved comments: the rest have none.
    write_file(KEY_STORE_PUBLIC_FILE, "");
    restart_and_load();
    EXPECT_FALSE(log.contains("No keys in the public key file"));
    listed = table_two();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].comment, "<none>");

    write_file(KEY_STORE_PRIVATE_FILE, "");
    identity_tables_init();
    add_test_identity(copy_key(0), "public only", "one");
    identity_table_for_version(2)->identities.back()->key = key_from_private(sample_key(0));
    load_private_key_store();
    EXPECT_TRUE(log.contains("No keys in the private key file"));
    listed = table_two();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].comment, "public only");
    EXPECT_FALSE(listed[0].is_private);

    std::filesystem::remove(path(KEY_STORE_PUBLIC_FILE));
    std::filesystem::remove(path(KEY_STORE_PRIVATE_FILE));
    restart_and_load();
    EXPECT_TRUE(log.contains("No keys in the public key file"));
    EXPECT_TRUE(log.contains("Failed to open the private key file"));
    EXPECT_TRUE(table_two().empty());
}

TEST_F(KeyStore, CertificateRecordsAndUnsaveableTypes)
{
    LogCapture log;
    set_agent_passphrase("pw", 0);
    Identity *cert = add_test_identity(make_test_certificate_key("EC"), "cert", "my cert");
    cert->key->cert_reference = "provider reference 1";
    Identity *nowhere = add_test_identity(make_test_certificate_key("EC"), "cert", "lost cert");
    nowhere->key->cert_source = CERT_SOURCE_NONE;
    KeyPtr odd = copy_key(1);
    odd->type = KEY_UNSPEC;
    add_test_identity(std::move(odd), "odd", "odd key");
    add_test_identity(copy_key(1), "plain", "plain");
    save_key_store();

    EXPECT_TRUE(log.contains("key_save_private: cannot save key type 6 in location 0"));
    EXPECT_TRUE(log.contains("key_save_private: cannot save key type 8"));
    std::string priv = file_text(KEY_STORE_PRIVATE_FILE);
    EXPECT_EQ(priv.find("my cert#CERT_TARNWELL\nprovider reference 1\n\nplain\n-----BEGIN"), 0u);
    EXPECT_EQ(priv.find("lost cert"), std::string::npos);
    EXPECT_NE(file_text(KEY_STORE_PUBLIC_FILE).find("my cert\nx509v3-ecdsa-sha2-nistp256#CERT_TARNWELL "),
              std::string::npos);

    // A tag anywhere in the name line makes a certificate record: its next
    // line is the reference, and the records after it are still read (the
    // certificate itself is not found here). A name line is cut at 511
    // characters; the rest of it comes before the PEM block and is passed
    // over, and the same key again is not added twice.
    std::string plain = priv.substr(priv.find("plain\n"));
    std::string long_name(600, 'n');
    write_file(KEY_STORE_PRIVATE_FILE, "a#CERT_PKCS11b#CERT_SYSTEM\nref\n\n" + long_name + "\n" +
                                           plain.substr(6) + plain);
    restart_and_load();
    std::vector<Listed> listed = table_two();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, std::string(511, 'n'));
    EXPECT_TRUE(listed[0].is_private);
}

// Damaged records are skipped and the next ones are read; a length field
// that claims more than the key line holds never takes the fatal path.
TEST_F(KeyStore, DamagedPublicRecordsAreSkipped)
{
    set_agent_passphrase("pw", 0);
    add_test_identity(copy_key(1), "good", "good");
    save_key_store();
    std::string good = file_text(KEY_STORE_PUBLIC_FILE);
    const std::string huge_field = "AAAAB3NzaC1yc2H/////";   // "ssh-rsa", then a length of 4 GiB
    const std::string huge_name = "/////3NzaC1yc2EAAAAA";    // a name of 4 GiB
    write_file(KEY_STORE_PUBLIC_FILE, "bad 1\nssh-rsa " + huge_field + " c\nbad 2\nx509v3-sign-rsa " +
                                          huge_name + "\nbad 3\nssh-rsa !!!!\n" + good);
    identity_tables_init();
    load_public_key_store();
    std::vector<Listed> listed = table_two();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "good");
    EXPECT_EQ(listed[0].comment, "good");
}

// A save stopped after each of its steps, as a kill would stop it: the next
// start reads the whole old store or the whole new one, never a mixture,
// and no ".new" file is left behind.
TEST_F(KeyStore, InterruptedSaveLeavesOldOrNewStore)
{
    set_agent_passphrase("pw", 0);
    const std::vector<std::string> old_names = {"one", "two"};
    const std::vector<std::string> new_names = {"one", "two", "three"};
    for (int step = KEY_STORE_STEP_PRIVATE_WRITTEN; step <= KEY_STORE_STEP_DONE; ++step) {
        SCOPED_TRACE(step);
        identity_tables_init();
        add_test_identity(copy_key(0), "c1", "one");
        add_test_identity(copy_key(1), "c2", "two");
        save_key_store();
        add_test_identity(copy_key(3), "c3", "three");
        save_key_store_until(step);

        identity_tables_init();
        load_public_key_store();
        std::vector<std::string> expected = step >= KEY_STORE_STEP_COMMITTED ? new_names : old_names;
        EXPECT_EQ(names_of(table_two()), expected);
        load_private_key_store();
        std::vector<Listed> listed = table_two();
        EXPECT_EQ(names_of(listed), expected);
        for (const auto &l : listed)
            EXPECT_TRUE(l.is_private);
        EXPECT_EQ(listed.back().comment, step >= KEY_STORE_STEP_COMMITTED ? "c3" : "c2");
        EXPECT_FALSE(std::filesystem::exists(path("tAgentKeys.new")));
        EXPECT_FALSE(std::filesystem::exists(path("tAgentKeys.pub.new")));
    }

    // Killed while writing the new private file, or while discarding an
    // unfinished save after the public new file was already gone: the old
    // store stands. A save after a committed but unfinished one keeps the
    // committed keys.
    std::string priv = file_text(KEY_STORE_PRIVATE_FILE);
    write_file("tAgentKeys.new", priv.substr(0, priv.size() / 2));
    write_file("tAgentKeys.pub.new", "one\n");
    restart_and_load();
    EXPECT_EQ(names_of(table_two()), new_names);
    write_file("tAgentKeys.new", "");
    restart_and_load();
    EXPECT_EQ(names_of(table_two()), new_names);

    identity_remove(identity_table_for_version(2), identity_table_for_version(2)->identities.front().get());
    save_key_store_until(KEY_STORE_STEP_COMMITTED);
    save_key_store();
    restart_and_load();
    EXPECT_EQ(names_of(table_two()), (std::vector<std::string>{"two", "three"}));
}

// A change of passphrase stopped after each of its file steps, as a kill
// would stop it, then a new start: the settings file accepts exactly one of
// the two passphrases, and every stored key signs after unlocking with it.
TEST_F(KeyStore, InterruptedPassphraseChangeKeepsEveryKeyUnderTheAcceptedPassphrase)
{
    for (int step = CHANGE_STEP_PRIVATE_WRITTEN; step <= CHANGE_STEP_DONE + 1; ++step) {
        SCOPED_TRACE(step);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        agent_settings() = AgentSettings{};
        identity_tables_init();
        set_agent_passphrase("old", 0);
        add_test_identity(copy_key(0), "c1", "one");
        add_test_identity(copy_key(2), "c2", "two");
        save_key_store();
        // One step past the end: the discarding of an uncommitted change
        // cut short, with the settings' ".change" file left alone.
        if (step > CHANGE_STEP_DONE) {
            ASSERT_EQ(change_agent_passphrase_until("old", "new", 0, CHANGE_STEP_SETTINGS_WRITTEN), 1);
            std::filesystem::remove(path("tAgentKeys.pub.new"));
            std::filesystem::remove(path("tAgentKeys.new"));
        } else {
            ASSERT_EQ(change_agent_passphrase_until("old", "new", 0, step), 1);
        }

        forget_agent_passphrase();
        identity_tables_init();
        read_agent_settings();
        load_public_key_store();
        bool changed = step >= CHANGE_STEP_COMMITTED && step <= CHANGE_STEP_DONE;
        EXPECT_EQ(verify_agent_passphrase(changed ? "old" : "new"), 0);
        ASSERT_EQ(verify_agent_passphrase(changed ? "new" : "old"), 1);
        std::vector<Listed> listed = table_two();
        EXPECT_EQ(names_of(listed), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(listed.back().comment, "c2");
        const auto &identities = identity_table_for_version(2)->identities;
        ASSERT_EQ(identities.size(), 2u);
        EXPECT_TRUE(signs_like(identities.front()->key.get(), sample_key(0)));
        EXPECT_TRUE(signs_like(identities.back()->key.get(), sample_key(2)));
        for (const char *left : {"tAgentKeys.new", "tAgentKeys.pub.new", "tAgent.change"})
            EXPECT_FALSE(std::filesystem::exists(path(left))) << left;
    }
}
