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
    KeyPtr key = private_key_pem_read(text.data(), text.size(), password, consumed ? consumed : &used, start);
    return key;
}

}  // namespace

TEST(PrivateKeyPem, RoundTripsEachTypeUnderAPasswordAndWithout)
{
    struct Case {
        int type;
        unsigned bits;
    };
    for (Case c : {Case{KEY_RSA, 2048}, Case{KEY_DSA, 1024}, Case{KEY_ECDSA, 256}, Case{KEY_ECDSA, 384},
                   Case{KEY_ECDSA, 521}, Case{KEY_ED25519, 256}}) {
        SCOPED_TRACE(c.type * 1000 + c.bits);
        KeyPtr key = key_generate(c.type, c.bits);
        ASSERT_TRUE(key);

        SecretString pem;
        ASSERT_TRUE(private_key_pem_write(key.get(), "pass word", &pem));
        std::string encrypted = text_of(pem);
        EXPECT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
        KeyPtr back = read_back(encrypted, "pass word");
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, c.type);
        EXPECT_EQ(back->ecdsa_nid, key->ecdsa_nid);
        EXPECT_TRUE(key_equal(back.get(), key.get()));
        EXPECT_EQ(EVP_PKEY_eq(back->pkey.get(), key->pkey.get()), 1);
        EXPECT_FALSE(read_back(encrypted, "pass Word"));
        EXPECT_FALSE(read_back(encrypted, ""));

        ASSERT_TRUE(private_key_pem_write(key.get(), "", &pem));
        std::string plain = text_of(pem);
        EXPECT_EQ(plain.find("ENCRYPTED"), std::string::npos);
        EXPECT_NE(plain.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
        back = read_back(plain, nullptr);
        ASSERT_TRUE(back);
        EXPECT_EQ(EVP_PKEY_eq(back->pkey.get(), key->pkey.get()), 1);
    }
}

TEST(PrivateKeyPem, ConsumesExactlyOneBlock)
{
    KeyPtr key = key_generate(KEY_ECDSA, 256);
    SecretString pem;
    ASSERT_TRUE(private_key_pem_write(key.get(), "pw", &pem));
    std::string block = text_of(pem);
    std::string text = "name line\n" + block + "\nnext\n" + block;

    size_t consumed = 0, start = 0;
    KeyPtr first = read_back(text, "pw", &consumed, &start);
    ASSERT_TRUE(first);
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(consumed, 10u + block.size());
    EXPECT_EQ(text.substr(consumed), "\nnext\n" + block);

    // A block cut short is read to the end and yields nothing.
    std::string cut = block.substr(0, block.size() / 2);
    EXPECT_FALSE(read_back(cut, "pw", &consumed));
    EXPECT_EQ(consumed, cut.size());
    EXPECT_FALSE(read_back("no block here\n", "pw", &consumed));
    EXPECT_EQ(consumed, 14u);
}

TEST(PrivateKeyPem, RefusesWhatIsNotAPrivateKeyOfAKnownType)
{
    LogCapture log;
    KeyPtr key = key_generate(KEY_RSA, 2048);
    KeyPtr public_only = key_from_private(key.get());
    SecretString pem;
    EXPECT_FALSE(private_key_pem_write(public_only.get(), "pw", &pem));
    EXPECT_TRUE(pem.empty());
    EXPECT_TRUE(log.contains("private_key_pem_write: cannot write the private key"));

    // An Ed448 key read from PEM has no type here.
    EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
    Key other;
    other.type = KEY_RSA;
    other.pkey.reset(ed);
    ASSERT_TRUE(private_key_pem_write(&other, "", &pem));
    EXPECT_FALSE(read_back(text_of(pem), ""));
    EXPECT_TRUE(log.contains("private_key_pem_read: unsupported key type"));
}

TEST(PrivateKeyPem, OneReaderReadsEveryTypeInTurnAsSingleReadsDo)
{
    PemKeyReader right("pass word"), wrong("pass Word"), empty("");
    for (int round = 0; round < 2; ++round) {
        for (auto [type, bits] : {std::pair{KEY_RSA, 2048u}, {KEY_ECDSA, 256u}, {KEY_DSA, 1024u}, {KEY_ED25519, 256u},
                                  {KEY_ECDSA, 521u}}) {
            SCOPED_TRACE(type * 1000 + static_cast<int>(bits));
            KeyPtr key = key_generate(type, bits);
            SecretString pem;
            ASSERT_TRUE(private_key_pem_write(key.get(), "pass word", &pem));
            std::string text = "name\n" + text_of(pem) + "\nrest";
            size_t consumed = 0, start = 0, single_consumed = 0, single_start = 0;
            KeyPtr back = right.read(text.data(), text.size(), &consumed, &start);
            ASSERT_TRUE(back);
            read_back(text, "pass word", &single_consumed, &single_start);
            EXPECT_EQ(consumed, single_consumed);
            EXPECT_EQ(start, single_start);
            EXPECT_EQ(back->type, type);
            EXPECT_EQ(back->ecdsa_nid, key->ecdsa_nid);
            EXPECT_EQ(EVP_PKEY_eq(back->pkey.get(), key->pkey.get()), 1);
            EXPECT_FALSE(wrong.read(text.data(), text.size(), &consumed));
            EXPECT_FALSE(empty.read(text.data(), text.size(), &consumed));

            ASSERT_TRUE(private_key_pem_write(key.get(), "", &pem));
            back = empty.read(pem.data(), pem.size(), &consumed);
            ASSERT_TRUE(back);
            EXPECT_EQ(EVP_PKEY_eq(back->pkey.get(), key->pkey.get()), 1);
        }
    }
    size_t consumed = 0;
    EXPECT_FALSE(right.read("no block here\n", 14, &consumed));
    EXPECT_EQ(consumed, 14u);
}
