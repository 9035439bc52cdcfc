#include <gtest/gtest.h>

#include <string>

#include "crypto/private_key_pem.h"
#include "keys/key.h"
#include "keys/key_material.h"
#include "support/log_capture.h"

namespace {

std::string text_of(const SecretString &pem) { return std::string(pem.data(), pem.size()); }

KeyPtr read_back(const std::string &text, const char *password, size_t *consumed = nullptr, size_t *start = nullptr)
{
    size_t used = 0;
    return private_key_pem_read(text.data(), text.size(), password, consumed ? consumed : &used, start);
}

}  // namespace

// Each type written under the longest password the library takes (1024
// bytes) reads back as the same key, by a single read and by one reader
// that reads every type in turn, only under its own password. Exactly one
// block is read from text that holds more. (Unencrypted blocks are read
// back by the key store's tests.)
TEST(PrivateKeyPem, RoundTripsEachTypeUnderAPassword)
{
    const std::string password(1024, 'p'), other = password.substr(1);
    PemKeyReader right(password.c_str()), wrong(other.c_str()), empty("");
    for (int round = 0; round < 2; ++round) {
        for (auto [type, bits] : {std::pair{KEY_RSA, 2048u}, {KEY_DSA, 1024u}, {KEY_ECDSA, 256u}, {KEY_ECDSA, 384u},
                                  {KEY_ECDSA, 521u}, {KEY_ED25519, 256u}}) {
            SCOPED_TRACE(type * 1000 + static_cast<int>(bits));
            KeyPtr key = key_generate(type, bits);
            SecretString pem;
            ASSERT_TRUE(private_key_pem_write(key.get(), password.c_str(), &pem));
            std::string block = text_of(pem), text = "name\n" + block + "\nnext\n" + block;
            EXPECT_NE(block.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
            size_t consumed = 0, start = 0, single_consumed = 0, single_start = 0;
            KeyPtr back = right.read(text.data(), text.size(), &consumed, &start);
            KeyPtr single = read_back(text, password.c_str(), &single_consumed, &single_start);
            ASSERT_TRUE(back && single);
            EXPECT_EQ(std::tuple(consumed, start, single_consumed, single_start),
                      std::tuple(5 + block.size(), 5u, 5 + block.size(), 5u));
            for (const Key *k : {back.get(), single.get()}) {
                EXPECT_EQ(k->type, type);
                EXPECT_EQ(k->ecdsa_nid, key->ecdsa_nid);
                EXPECT_EQ(EVP_PKEY_eq(k->pkey.get(), key->pkey.get()), 1);
            }
            // A reader that cannot read a block reads it the single way.
            EXPECT_FALSE(wrong.read(text.data(), text.size(), &consumed) || empty.read(text.data(), text.size(), &consumed));

            // A block cut short, or none, is read to the end and yields nothing.
            for (const std::string &t : {block.substr(0, block.size() / 2), std::string("no block here\n")}) {
                EXPECT_FALSE(right.read(t.data(), t.size(), &consumed));
                EXPECT_EQ(consumed, t.size());
            }
        }
    }
}

TEST(PrivateKeyPem, RefusesWhatIsNotAPrivateKeyOfAKnownType)
{
    // An Ed448 key read from PEM has no type here.
    LogCapture log;
    SecretString pem;
    Key other;
    other.type = KEY_RSA;
    other.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
    ASSERT_TRUE(private_key_pem_write(&other, "", &pem));
    EXPECT_FALSE(read_back(text_of(pem), ""));
    EXPECT_TRUE(log.contains("private_key_pem_read: unsupported key type"));
}
