// OpenSSH's own private key file ("-----BEGIN OPENSSH PRIVATE KEY-----"),
// the form ssh-keygen writes by default. Unencrypted files are decoded;
// encrypted ones are recognised and reported, not decrypted.
#pragma once

#include <cstddef>
#include <string>

#include "keys/key.h"

enum class OpensshKeyResult { ok, encrypted, bad };

struct OpensshPrivateKey {
    KeyPtr key;  // private material of an RSA, DSA, ECDSA or Ed25519 key
    std::string comment;
};

// True when `text` has a line that begins this format's block.
bool openssh_private_key_present(const char *text, size_t len);

// Reads the first block of the format in `text`. On `bad`, `*why` gets one
// line saying what is wrong; on `encrypted` it names the cipher.
OpensshKeyResult openssh_private_key_read(const char *text, size_t len, OpensshPrivateKey *out, std::string *why);
