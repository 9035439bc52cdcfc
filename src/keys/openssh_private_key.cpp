#include "keys/openssh_private_key.h"

#include <cstring>
#include <string_view>

#include <openssl/evp.h>

#include "keys/key_blob.h"
#include "keys/private_key_material.h"

namespace {

constexpr std::string_view begin_line = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view end_line = "-----END OPENSSH PRIVATE KEY-----";
constexpr char magic[] = "openssh-key-v1";  // followed by its terminating zero
// Larger than any supported key's field; refuses absurd lengths early.
constexpr size_t max_number_bytes = 2048;

// Reads the wire encodings from untrusted bytes: every read is checked, and
// nothing here is fatal.
struct Reader {
    const uint8_t *at;
    size_t left;

    bool u32(uint32_t *value)
    {
        if (left < 4)
            return false;
        *value = static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
                 static_cast<uint32_t>(at[2]) << 8 | at[3];
        at += 4;
        left -= 4;
        return true;
    }
    bool string(std::string_view *value)
    {
        uint32_t len = 0;
        if (!u32(&len) || len > left)
            return false;
        *value = std::string_view(reinterpret_cast<const char *>(at), len);
        at += len;
        left -= len;
        return true;
    }
    // A non-negative SSH mpint as a big number in secure memory.
    BnPtr mpint()
    {
        std::string_view bytes;
        if (!string(&bytes) || bytes.size() > max_number_bytes || (!bytes.empty() && (bytes[0] & 0x80)))
            return nullptr;
        BnPtr value(BN_secure_new());
        if (!value || !BN_bin2bn(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int>(bytes.size()),
                                 value.get()))
            return nullptr;
        return value;
    }
};

const uint8_t *bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The base64 body between the block's BEGIN and END lines, decoded.
bool decode_block(std::string_view text, SecureBytes *out)
{
    size_t begin = text.find(begin_line);
    if (begin == std::string_view::npos)
        return false;
    size_t body = begin + begin_line.size();
    size_t end = text.find(end_line, body);
    if (end == std::string_view::npos)
        return false;
    std::string base64;
    for (char c : text.substr(body, end - body))
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
            base64 += c;
    if (base64.empty() || base64.size() % 4 != 0)
        return false;
    out->assign(base64.size() / 4 * 3, 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const uint8_t *>(base64.data()),
                            static_cast<int>(base64.size()));
    if (n < 0)
        return false;
    size_t padding = base64[base64.size() - 1] == '=' ? (base64[base64.size() - 2] == '=' ? 2 : 1) : 0;
    out->resize(static_cast<size_t>(n) - padding);
    return true;
}

// The private fields of one key, in the order the agent add message also
// uses; null when they do not make a valid key.
KeyPtr read_key_fields(Reader *r, std::string *why)
{
    std::string_view name;
    if (!r->string(&name)) {
        *why = "the private section is cut short";
        return nullptr;
    }
    std::string type_name(name);
    KeyPtr key;
    switch (key_type_from_name(type_name.c_str())) {
    case KEY_RSA: {
        BnPtr n = r->mpint(), e = r->mpint(), d = r->mpint(), iqmp = r->mpint(), p = r->mpint(), q = r->mpint();
        if (n && e && d && iqmp && p && q) {
            key = key_new(KEY_RSA);
            key->pkey.reset(rsa_private_from_numbers(n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get()));
        }
        break;
    }
    case KEY_DSA: {
        BnPtr p = r->mpint(), q = r->mpint(), g = r->mpint(), y = r->mpint(), x = r->mpint();
        if (p && q && g && y && x) {
            key = key_new(KEY_DSA);
            key->pkey.reset(dsa_private_from_numbers(p.get(), q.get(), g.get(), y.get(), x.get()));
        }
        break;
    }
    case KEY_ECDSA: {
        int nid = key_ecdsa_name_to_nid(type_name.c_str());
        std::string_view curve, point;
        BnPtr scalar;
        if (r->string(&curve) && r->string(&point) && (scalar = r->mpint()) && nid > 0 &&
            key_curve_name_to_nid(std::string(curve).c_str()) == nid) {
            key = key_new(KEY_ECDSA);
            key->ecdsa_nid = nid;
            key->pkey.reset(ecdsa_private_from_numbers(nid, bytes_of(point), point.size(), scalar.get()));
        }
        break;
    }
    case KEY_ED25519: {
        std::string_view public_key, secret;
        if (r->string(&public_key) && r->string(&secret)) {
            key = key_new(KEY_ED25519);
            key->pkey.reset(
                ed25519_private_from_bytes(bytes_of(public_key), public_key.size(), bytes_of(secret), secret.size()));
        }
        break;
    }
    default: *why = "key type \"" + type_name + "\" is not supported"; return nullptr;
    }
    if (!key || !key->pkey) {
        *why = "the " + type_name + " private key fields are damaged";
        return nullptr;
    }
    return key;
}

}  // namespace

bool openssh_private_key_present(const char *text, size_t len)
{
    std::string_view view(text, len);
    for (size_t at = view.find(begin_line); at != std::string_view::npos; at = view.find(begin_line, at + 1))
        if (at == 0 || view[at - 1] == '\n')
            return true;
    return false;
}

OpensshKeyResult openssh_private_key_read(const char *text, size_t len, OpensshPrivateKey *out, std::string *why)
{
    SecureBytes decoded;
    if (!decode_block(std::string_view(text, len), &decoded)) {
        *why = "no readable OpenSSH private key block";
        return OpensshKeyResult::bad;
    }
    if (decoded.size() < sizeof magic || memcmp(decoded.data(), magic, sizeof magic) != 0) {
        *why = "the OpenSSH private key block does not begin with its magic text";
        return OpensshKeyResult::bad;
    }
    Reader r{decoded.data() + sizeof magic, decoded.size() - sizeof magic};
    std::string_view cipher, kdf, kdf_options, public_blob, private_section;
    uint32_t count = 0;
    if (!r.string(&cipher) || !r.string(&kdf) || !r.string(&kdf_options) || !r.u32(&count)) {
        *why = "the OpenSSH private key header is cut short";
        return OpensshKeyResult::bad;
    }
    if (cipher != "none" || kdf != "none") {
        *why = "encrypted with " + std::string(cipher);
        return OpensshKeyResult::encrypted;
    }
    if (count != 1) {
        *why = "the file holds " + std::to_string(count) + " keys; only one is read";
        return OpensshKeyResult::bad;
    }
    if (!r.string(&public_blob) || !r.string(&private_section)) {
        *why = "the OpenSSH private key is cut short";
        return OpensshKeyResult::bad;
    }
    Reader p{bytes_of(private_section), private_section.size()};
    uint32_t check1 = 0, check2 = 0;
    if (!p.u32(&check1) || !p.u32(&check2) || check1 != check2) {
        *why = "the private section's check numbers differ";
        return OpensshKeyResult::bad;
    }
    KeyPtr key = read_key_fields(&p, why);
    if (!key)
        return OpensshKeyResult::bad;
    std::string_view comment;
    if (!p.string(&comment)) {
        *why = "the key's comment is cut short";
        return OpensshKeyResult::bad;
    }
    // Padding is 1, 2, 3, ... up to the cipher's block size.
    for (size_t i = 0; i < p.left; ++i)
        if (p.at[i] != static_cast<uint8_t>(i + 1)) {
            *why = "the private section's padding is damaged";
            return OpensshKeyResult::bad;
        }
    // The public key in the header must be the one the private fields make.
    SecureBytes made;
    uint32_t made_len = key_to_blob(key.get(), &made, nullptr, key_blob_type_name(key.get()));
    if (made_len == 0 || made.size() != made_len || made_len != public_blob.size() ||
        memcmp(made.data(), public_blob.data(), made_len) != 0) {
        *why = "the public key does not match the private key";
        return OpensshKeyResult::bad;
    }
    out->key = std::move(key);
    out->comment = std::string(comment);
    return OpensshKeyResult::ok;
}
