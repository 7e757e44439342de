// Key pair files of a network root (DER, written by `korvo-netd keygen`).
// The instance public key is signed with the root private key
// (RSASSA-PKCS1-v1_5, SHA-1) as the config server hands it out; the
// instance private key signs the packages that `pkg publish` stores.
#pragma once

namespace netd {

inline constexpr const char* cszRootPrivateKeyFile = "keys/root_private.der";
inline constexpr const char* cszRootPublicKeyFile = "keys/root_public.der";
inline constexpr const char* cszInstancePrivateKeyFile = "keys/instance_private.der";
inline constexpr const char* cszInstancePublicKeyFile = "keys/instance_public.der";
inline constexpr const char* cszInstancePublicKeySignatureFile = "keys/instance_public.sig";

}  // namespace netd
