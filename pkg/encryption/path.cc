/*
 * Encrypts and decrypts paths one component at a time while walking a chain of keys. Each step
 * derives a child key from the current key and the plaintext component, uses the current key to
 * encrypt or decrypt, and then moves on to the child. Decryption therefore has to go from left to
 * right, as the next key is known only once the component before it is plain. The key derivation
 * functions walk the same chain without any cipher.
 */
#include "pkg/encryption/path.h"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "pkg/encryption/base64url.h"
#include "pkg/kuvra/metainfo.h"

namespace kuvra::pkg::encryption {

namespace {

// AES-GCM uses only 12 nonce bytes, so only those are stored. An unsupported cipher gets 24, which
// matters for empty components, as they never reach the cipher switch.
size_t NoncePrefixSize(Cipher cipher) { return cipher == Cipher::AESGCM ? 12 : 24; }

// The key after component c under parent, which is also the key from which
// the component's nonce is derived.
Result<Key> ChildKey(const Key& parent, std::string_view c) {
  // The prefix keeps these keys apart from the content key: a component named "content" gives the
  // message "path:content", not "content".
  std::string msg = "path:";
  msg += c;
  return DeriveKey(parent, msg);
}

// The nonce is the start of an HMAC keyed with the component's own key. That key depends on the
// parent and the component's text, so equal components under one parent repeat both nonce and
// text, and no random value has to be stored.
Result<Nonce> ComponentNonce(const Key& child) {
  std::array<uint8_t, 64> mac;
  if (kuvra::Error err = HMACSHA512(child.Raw(), io::AsBytes("nonce"), mac)) {
    return kEncryptionError.Wrap(err);
  }
  Nonce n;
  std::memcpy(n.Raw().data(), mac.data(), kNonceSize);
  return n;
}

// Encrypts one component under its parent key; answers the text and the
// component's own key.
Result<std::string> EncryptPathComponent(std::string_view comp, Cipher cipher, const Key& parent,
                                         const Key& child) {
  KUVRA_ASSIGN_OR_RETURN(Nonce nonce, ComponentNonce(child));
  // The parent key encrypts, not the child: a reader holding the parent key can open the component
  // and only then derive the child.
  auto cipher_text = Encrypt(io::AsBytes(comp), cipher, parent, nonce);
  if (!cipher_text) return kEncryptionError.Wrap(cipher_text.error());
  const size_t prefix = NoncePrefixSize(cipher);
  // The nonce goes first because the decoder cannot derive it before it knows the plaintext. For
  // an empty component the ciphertext is empty too, and the nonce prefix is all there is.
  io::Bytes out(nonce.Raw().begin(), nonce.Raw().begin() + prefix);
  out.insert(out.end(), cipher_text->begin(), cipher_text->end());
  return EncodeBase64URL(out);
}

Result<std::string> DecryptPathComponent(std::string_view text, Cipher cipher, const Key& parent) {
  if (text.empty()) return std::string();
  auto data = DecodeBase64URL(text);
  if (!data) return kEncryptionError.Wrap(data.error());
  const size_t prefix = NoncePrefixSize(cipher);
  if (data->size() < prefix) {
    return kEncryptionError.Newf("encrypted path component too short: {} bytes, nonce needs {}", data->size(),
                      prefix);
  }
  Nonce nonce;
  // For AES-GCM this fills only the first 12 bytes, which are the only ones the cipher uses.
  std::memcpy(nonce.Raw().data(), data->data(), prefix);
  io::ConstByteSpan rest(data->data() + prefix, data->size() - prefix);
  if (rest.empty()) {
    // Nothing to authenticate: accept it only when the nonce is the one the
    // encoder makes for the empty component under this parent.
    KUVRA_ASSIGN_OR_RETURN(Key child, ChildKey(parent, ""));
    KUVRA_ASSIGN_OR_RETURN(Nonce want, ComponentNonce(child));
    // Compares just the stored prefix, in a time that does not depend on where the bytes differ.
    if (CRYPTO_memcmp(want.Raw().data(), nonce.Raw().data(), prefix) != 0) {
      return kEncryptionError.New("empty path component with a wrong nonce");
    }
    return std::string();
  }
  auto plain = Decrypt(rest, cipher, parent, nonce);
  if (!plain) return kEncryptionError.Wrap(plain.error());
  return std::string(io::AsString(*plain));
}

}  // namespace

Result<std::string> EncryptPath(std::string_view path, Cipher cipher, const Key& key) {
  // The empty path must leave here, or it could be taken for one empty component and get a nonce
  // prefix.
  if (path.empty() || cipher == Cipher::Unencrypted) return std::string(path);
  auto comps = SplitPath(path);
  std::vector<std::string> out;
  out.reserve(comps.size());
  Key cur = key;
  for (const auto& c : comps) {
    KUVRA_ASSIGN_OR_RETURN(Key child, ChildKey(cur, c));
    KUVRA_ASSIGN_OR_RETURN(auto text, EncryptPathComponent(c, cipher, cur, child));
    out.push_back(std::move(text));
    cur = child;
  }
  return JoinPaths(out);
}

Result<std::string> DecryptPath(std::string_view path, Cipher cipher, const Key& key) {
  if (cipher == Cipher::Unencrypted) return std::string(path);
  auto comps = SplitPath(path);
  std::vector<std::string> out;
  out.reserve(comps.size());
  Key cur = key;
  for (const auto& c : comps) {
    KUVRA_ASSIGN_OR_RETURN(auto plain, DecryptPathComponent(c, cipher, cur));
    // Needs the plaintext from the line above, since the chain is built over plain components.
    // After a failure no later component can be opened, so the whole call ends.
    KUVRA_ASSIGN_OR_RETURN(cur, ChildKey(cur, plain));
    out.push_back(std::move(plain));
  }
  return JoinPaths(out);
}

Result<Key> DerivePathKey(std::string_view path, const Key& key, int depth) {
  if (depth < 0) return kEncryptionError.New("negative depth");
  // Comes before the length check, so an empty path gives key for any depth that is not negative,
  // even 5.
  if (path.empty()) return key;
  auto comps = SplitPath(path);
  if (depth > static_cast<int>(comps.size())) return kEncryptionError.New("depth greater than path length");
  Key cur = key;
  for (int i = 0; i < depth; i++) {
    KUVRA_ASSIGN_OR_RETURN(cur, ChildKey(cur, comps[i]));
  }
  return cur;
}

Result<Key> DeriveContentKey(std::string_view path, const Key& key) {
  // The empty path counts as depth 0, so its content key comes straight from key.
  int depth = path.empty() ? 0 : static_cast<int>(SplitPath(path).size());
  KUVRA_ASSIGN_OR_RETURN(Key pk, DerivePathKey(path, key, depth));
  return DeriveKey(pk, "content");
}

}  // namespace kuvra::pkg::encryption
