// testpki: writes the test-only PKI of the certificate tests into a folder:
// a P-256 root, an intermediate and a leaf with the extensions the
// authentication checks read, variants that each break or stretch one rule,
// the leaves of the simulated products (a PD source in three samples, each
// with chains in slots 0, 1 and 4, the slot-4 chain under a root of its own,
// and a cable plug), the PEM private keys, and each leaf's private scalar as
// 32 raw big-endian bytes (testonly_<leaf>_key.bin) for the simulated
// responders. Keys and signature nonces are derived from fixed
// texts, so the output is the same on every run and the committed copy can
// be compared with a fresh one byte for byte.
//
// Usage: testpki <output folder>
//
// The certificates are assembled by hand (so that malformed variants can be
// made at all) and signed with libcrypto's curve arithmetic; every
// certificate meant to be well formed is then checked by libcrypto's own
// X.509 parser and signature verification.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- DER ---------------------------------------------------------------------

Bytes Tlv(uint8_t identifier, const Bytes& contents) {
  Bytes out{identifier};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Concat(parts)); }
Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Concat(parts)); }
Bytes Text(uint8_t tag, const std::string& text) { return Tlv(tag, Bytes(text.begin(), text.end())); }
Bytes Utf8(const std::string& text) { return Text(0x0C, text); }
Bytes Printable(const std::string& text) { return Text(0x13, text); }
Bytes UtcTime(const std::string& text) { return Text(0x17, text); }
Bytes GeneralizedTime(const std::string& text) { return Text(0x18, text); }
Bytes Boolean(bool value) { return Tlv(0x01, {static_cast<uint8_t>(value ? 0xFF : 0x00)}); }
Bytes Octets(const Bytes& contents) { return Tlv(0x04, contents); }
Bytes Bits(const Bytes& contents) { return Tlv(0x03, Concat({{0x00}, contents})); }

Bytes Bmp(const std::u16string& text) {
  Bytes contents;
  for (char16_t c : text) contents.insert(contents.end(), {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
  return Tlv(0x1E, contents);
}

Bytes Oid(const std::vector<uint64_t>& arcs) {
  Bytes contents;
  auto put = [&contents](uint64_t value) {
    uint8_t groups[10];
    int count = 0;
    do {
      groups[count++] = value & 0x7F;
      value >>= 7;
    } while (value != 0);
    for (int i = count - 1; i >= 0; --i) contents.push_back(groups[i] | (i ? 0x80 : 0x00));
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return Tlv(0x06, contents);
}

// A non-negative INTEGER in its minimal form from big-endian magnitude bytes.
Bytes Integer(Bytes magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0 && !(magnitude[1] & 0x80)) magnitude.erase(magnitude.begin());
  if (magnitude.empty()) magnitude.push_back(0);
  if (magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0x00);
  return Tlv(0x02, magnitude);
}

// ---- names, extensions and fixed parts ----------------------------------------

const std::vector<uint64_t> kCommonName{2, 5, 4, 3};
const std::vector<uint64_t> kOrganization{2, 5, 4, 10};
const std::vector<uint64_t> kSerialNumberAttribute{2, 5, 4, 5};
const std::vector<uint64_t> kBasicConstraints{2, 5, 29, 19};
const std::vector<uint64_t> kKeyUsage{2, 5, 29, 15};
const std::vector<uint64_t> kExtendedKeyUsage{2, 5, 29, 37};
const std::vector<uint64_t> kUsbAuthKeyPurpose{2, 23, 145, 1, 1};
const std::vector<uint64_t> kAcdExtension{2, 23, 145, 1, 2};
const std::vector<uint64_t> kEcdsaWithSha256{1, 2, 840, 10045, 4, 3, 2};
const std::vector<uint64_t> kEcPublicKey{1, 2, 840, 10045, 2, 1};
const std::vector<uint64_t> kPrime256v1{1, 2, 840, 10045, 3, 1, 7};

Bytes Attribute(const std::vector<uint64_t>& type, const Bytes& value) { return Set({Seq({Oid(type), value})}); }

Bytes Name(const std::string& commonName) {
  return Seq({Attribute(kOrganization, Printable("Orvane Test-Only PKI")), Attribute(kCommonName, Utf8(commonName))});
}

Bytes Extension(const std::vector<uint64_t>& id, bool critical, const Bytes& value) {
  if (critical) return Seq({Oid(id), Boolean(true), Octets(value)});
  return Seq({Oid(id), Octets(value)});
}

Bytes CaExtensions(uint8_t keyUsageBits, uint8_t unusedBits) {
  return Tlv(0xA3, Seq({Extension(kBasicConstraints, true, Seq({Boolean(true)})),
                        Extension(kKeyUsage, true, Tlv(0x03, {unusedBits, keyUsageBits})),
                        Extension(kExtendedKeyUsage, true, Seq({Oid(kUsbAuthKeyPurpose)}))}));
}

// ACD TLVs (type, length, value) and the ACDs of the three product kinds.
Bytes AcdTlv(uint8_t type, const Bytes& value) {
  Bytes tlv{type, static_cast<uint8_t>(value.size())};
  tlv.insert(tlv.end(), value.begin(), value.end());
  return tlv;
}

constexpr uint8_t kAcdVersion = 0x00;
constexpr uint8_t kAcdXid = 0x01;
constexpr uint8_t kAcdPowerSourceCapabilities = 0x02;
constexpr uint8_t kAcdCableCapabilities = 0x04;
constexpr uint8_t kAcdSecurityDescription = 0x05;
constexpr uint8_t kAcdVendorExtension = 0xFE;

const Bytes kAcdXidTlv = AcdTlv(kAcdXid, {0x00, 0x00, 0x12, 0x34});
const Bytes kAcdSourceCapabilitiesTlv = AcdTlv(kAcdPowerSourceCapabilities, {0x2C, 0x91, 0x01, 0x00});
const Bytes kAcdCableCapabilitiesTlv = AcdTlv(kAcdCableCapabilities, {0x01, 0x00, 0x00, 0x00});

// FIPS level 2, s1 25h (valid, 2015), s2 1Ah (EAL3, AVA_VAN.2), IC vendor `ic`.
Bytes SecurityTlv(uint16_t ic = 0) {
  return AcdTlv(kAcdSecurityDescription, {0x02, 0x25, 0x1A, 0x00, static_cast<uint8_t>(ic >> 8), static_cast<uint8_t>(ic)});
}

// A vendor extension that begins with `vid`, padded by `padding` bytes.
Bytes VendorTlv(uint16_t vid, size_t padding = 0) {
  Bytes value{static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(vid)};
  value.resize(2 + padding, 0x5A);
  return AcdTlv(kAcdVendorExtension, value);
}

// A PD source: VERSION 40h, XID, POWER_SOURCE_CAPABILITIES, SECURITY_DESCRIPTION.
Bytes PdSourceAcd() { return Concat({AcdTlv(kAcdVersion, {0x40}), kAcdXidTlv, kAcdSourceCapabilitiesTlv, SecurityTlv()}); }
// A cable: VERSION 20h, XID, CABLE_CAPABILITIES, SECURITY_DESCRIPTION.
Bytes CableAcd() { return Concat({AcdTlv(kAcdVersion, {0x20}), kAcdXidTlv, kAcdCableCapabilitiesTlv, SecurityTlv()}); }
// A USB product: VERSION 80h, SECURITY_DESCRIPTION.
Bytes UsbProductAcd() { return Concat({AcdTlv(kAcdVersion, {0x80}), SecurityTlv()}); }

// The PD source's ACD with a vendor extension carrying the VID and padding.
Bytes AcdValue(size_t vendorPadding) { return Concat({PdSourceAcd(), VendorTlv(0x1234, vendorPadding)}); }

// A leaf's extensions, each given as its DER Extension; the defaults are
// the good leaf's.
struct LeafParts {
  Bytes basicConstraints;
  Bytes keyUsage;
  Bytes extendedKeyUsage;
  Bytes acd;  // the ACD extension, or empty for none
};

Bytes ExtensionsOf(const LeafParts& parts) {
  Bytes list = Concat({parts.basicConstraints, parts.keyUsage, parts.extendedKeyUsage, parts.acd});
  return Tlv(0xA3, Tlv(0x30, list));
}

LeafParts GoodLeafParts(const Bytes& acdValue) {
  return {Extension(kBasicConstraints, true, Seq({})), Extension(kKeyUsage, true, Tlv(0x03, {0x07, 0x80})),
          Extension(kExtendedKeyUsage, true, Seq({Oid(kUsbAuthKeyPurpose)})), Extension(kAcdExtension, false, acdValue)};
}

Bytes LeafExtensions(size_t vendorPadding) { return ExtensionsOf(GoodLeafParts(AcdValue(vendorPadding))); }

const Bytes kVersion3 = Tlv(0xA0, Integer({0x02}));
const Bytes kSignatureAlgorithm = Seq({Oid(kEcdsaWithSha256)});

Bytes Validity() { return Seq({UtcTime("250101000000Z"), UtcTime("491231235959Z")}); }

// ---- keys and signatures (libcrypto) -----------------------------------------------

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("libcrypto: ") + what + " failed");
}

Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int length = 0;
  Check(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1, "SHA-256");
  return digest;
}

BnPtr BigNumber(const Bytes& bytes) { return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

Bytes ToBytes(const BIGNUM* value, int width) {
  Bytes out(static_cast<size_t>(width));
  Check(BN_bn2binpad(value, out.data(), width) == width, "BN_bn2binpad");
  return out;
}

struct SigningContext {
  GroupPtr group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
  BnCtxPtr bn{BN_CTX_new()};
  const BIGNUM* order() const { return EC_GROUP_get0_order(group.get()); }
};

struct KeyPair {
  std::string name;
  BnPtr secret;
  Bytes publicPoint;  // 04 X Y
  PkeyPtr pkey;
};

// A scalar in [1, n-1] derived from a label.
BnPtr DeriveScalar(SigningContext& context, const Bytes& seed) {
  BnPtr value = BigNumber(Sha256(seed));
  BnPtr orderLessOne(BN_dup(context.order()));
  Check(BN_sub_word(orderLessOne.get(), 1) == 1, "BN_sub_word");
  Check(BN_mod(value.get(), value.get(), orderLessOne.get(), context.bn.get()) == 1, "BN_mod");
  Check(BN_add_word(value.get(), 1) == 1, "BN_add_word");
  return value;
}

KeyPair MakeKey(SigningContext& context, const std::string& name) {
  KeyPair key;
  key.name = name;
  const std::string label = "orvane test-only key: " + name;
  key.secret = DeriveScalar(context, Bytes(label.begin(), label.end()));
  PointPtr point(EC_POINT_new(context.group.get()));
  Check(EC_POINT_mul(context.group.get(), point.get(), key.secret.get(), nullptr, nullptr, context.bn.get()) == 1,
        "EC_POINT_mul");
  key.publicPoint.resize(65);
  Check(EC_POINT_point2oct(context.group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, key.publicPoint.data(),
                           65, context.bn.get()) == 65,
        "EC_POINT_point2oct");

  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
  Check(OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1, "group");
  Check(OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, key.secret.get()) == 1, "private key");
  Check(OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.publicPoint.data(), 65) == 1,
        "public key");
  std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> pctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  Check(EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
            EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1,
        "EVP_PKEY_fromdata");
  key.pkey.reset(raw);
  return key;
}

Bytes SubjectPublicKeyInfo(const KeyPair& key) {
  return Seq({Seq({Oid(kEcPublicKey), Oid(kPrime256v1)}), Bits(key.publicPoint)});
}

// Which signature values a certificate needs: any, or r and s of given
// DER INTEGER content lengths (31 to 33 bytes).
using SignatureShape = std::function<bool(const Bytes& r, const Bytes& s)>;

size_t IntegerContentLength(const Bytes& magnitude) { return Integer(magnitude).size() - 2; }

SignatureShape AnyShape() { return [](const Bytes&, const Bytes&) { return true; }; }
SignatureShape Shape(size_t rLength, size_t sLength) {
  return [rLength, sLength](const Bytes& r, const Bytes& s) {
    return IntegerContentLength(r) == rLength && IntegerContentLength(s) == sLength;
  };
}

// ECDSA over SHA-256 with a nonce derived from the key, the digest and a
// counter: the first counter whose signature has the wanted shape is used.
Bytes Sign(SigningContext& context, const KeyPair& key, const Bytes& tbs, const SignatureShape& shape) {
  const Bytes digest = Sha256(tbs);
  BnPtr e = BigNumber(digest);
  const BIGNUM* n = context.order();
  BN_CTX* bn = context.bn.get();
  const Bytes secret = ToBytes(key.secret.get(), 32);
  for (uint32_t counter = 0; counter < 1000000; ++counter) {
    Bytes seed = Concat({secret, digest, {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                                          uint8_t(counter)}});
    BnPtr k = DeriveScalar(context, seed);
    PointPtr point(EC_POINT_new(context.group.get()));
    BnPtr x(BN_new()), r(BN_new()), s(BN_new()), kInverse(BN_new()), t(BN_new());
    Check(EC_POINT_mul(context.group.get(), point.get(), k.get(), nullptr, nullptr, bn) == 1, "EC_POINT_mul");
    Check(EC_POINT_get_affine_coordinates(context.group.get(), point.get(), x.get(), nullptr, bn) == 1, "affine");
    Check(BN_nnmod(r.get(), x.get(), n, bn) == 1, "BN_nnmod");
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r d) mod n
    Check(BN_mod_mul(t.get(), r.get(), key.secret.get(), n, bn) == 1, "BN_mod_mul");
    Check(BN_mod_add(t.get(), t.get(), e.get(), n, bn) == 1, "BN_mod_add");
    Check(BN_mod_inverse(kInverse.get(), k.get(), n, bn) != nullptr, "BN_mod_inverse");
    Check(BN_mod_mul(s.get(), kInverse.get(), t.get(), n, bn) == 1, "BN_mod_mul");
    if (BN_is_zero(s.get())) continue;
    const Bytes rBytes = ToBytes(r.get(), 32), sBytes = ToBytes(s.get(), 32);
    if (!shape(rBytes, sBytes)) continue;
    return Seq({Integer(rBytes), Integer(sBytes)});
  }
  throw std::runtime_error("no signature of the wanted shape for " + key.name);
}

Bytes Certificate(SigningContext& context, const KeyPair& issuer, const Bytes& tbs,
                  const SignatureShape& shape = AnyShape()) {
  return Seq({tbs, kSignatureAlgorithm, Bits(Sign(context, issuer, tbs, shape))});
}

// ---- output -------------------------------------------------------------------------

void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WritePrivateKey(const std::string& folder, const KeyPair& key) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  WriteFile(folder + "/testonly_" + key.name + "_key.pem", data, static_cast<size_t>(size));
}

// libcrypto must read the certificate and accept its signature.
void CrossCheck(const std::string& name, const Bytes& der, const KeyPair& issuer) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, Deleter<X509, X509_free>> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) throw std::runtime_error(name + ": libcrypto cannot parse it");
  if (X509_verify(cert.get(), issuer.pkey.get()) != 1) throw std::runtime_error(name + ": libcrypto rejects it");
}

struct Output {
  std::string folder;
  int count = 0;

  void Certificate(const std::string& name, const Bytes& der) {
    WriteFile(folder + "/testonly_" + name + ".cer", der.data(), der.size());
    ++count;
  }
};

Bytes TbsCertificate(std::initializer_list<Bytes> fields) { return Seq(fields); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: testpki <output folder>\n");
    return 2;
  }
  try {
    SigningContext context;
    Output out{argv[1]};
    const KeyPair root = MakeKey(context, "root_ca");
    const KeyPair intermediate = MakeKey(context, "intermediate_ca");
    const KeyPair leaf = MakeKey(context, "leaf");

    const Bytes rootName = Name("Test-Only Root CA");
    const Bytes intermediateName =
        Seq({Attribute(kOrganization, Printable("Orvane Test-Only PKI")),
             Attribute(kSerialNumberAttribute, Printable("0001")), Attribute(kCommonName, Utf8("USB:1234:"))});
    const Bytes leafName = Name("USB:1234:5678");

    // Root: self-signed, keyCertSign and cRLSign.
    const Bytes rootTbs = TbsCertificate({kVersion3, Integer({0x10, 0x01}), kSignatureAlgorithm, rootName, Validity(),
                                          rootName, SubjectPublicKeyInfo(root), CaExtensions(0x06, 0x01)});
    const Bytes rootDer = Certificate(context, root, rootTbs);
    CrossCheck("root", rootDer, root);
    out.Certificate("root_ca", rootDer);

    // Intermediate: signed by the root, keyCertSign only.
    const Bytes intermediateTbs =
        TbsCertificate({kVersion3, Integer({0x10, 0x02}), kSignatureAlgorithm, rootName, Validity(), intermediateName,
                        SubjectPublicKeyInfo(intermediate), CaExtensions(0x04, 0x02)});
    const Bytes intermediateDer = Certificate(context, root, intermediateTbs);
    CrossCheck("intermediate", intermediateDer, root);
    out.Certificate("intermediate_ca", intermediateDer);

    // Leaf: 640 bytes exactly, r and s of 32 bytes each, the ACD padded to fit.
    auto leafTbs = [&](const Bytes& extensions) {
      return TbsCertificate({kVersion3, Integer({0x10, 0x03}), kSignatureAlgorithm, intermediateName, Validity(),
                             leafName, SubjectPublicKeyInfo(leaf), extensions});
    };
    const SignatureShape plain = Shape(32, 32);
    Bytes leafDer;
    for (size_t padding = 0; padding < 200 && leafDer.size() != 640; ++padding) {
      const Bytes tbs = leafTbs(LeafExtensions(padding));
      // Header (4) + TBS + algorithm (12) + BIT STRING of a 70-byte signature (73).
      if (4 + tbs.size() + kSignatureAlgorithm.size() + 73 == 640) leafDer = Certificate(context, intermediate, tbs, plain);
    }
    if (leafDer.size() != 640) throw std::runtime_error("leaf: cannot reach 640 bytes");
    CrossCheck("leaf", leafDer, intermediate);
    out.Certificate("leaf", leafDer);

    const Bytes leafExtensions = LeafExtensions(0);
    auto leafLike = [&](std::initializer_list<Bytes> fields, const SignatureShape& shape = AnyShape()) {
      return Certificate(context, intermediate, TbsCertificate(fields), shape);
    };
    const Bytes serial = Integer({0x20, 0x01});
    const Bytes spki = SubjectPublicKeyInfo(leaf);

    // Signature values of unusual length: r of 31 bytes; r and s of 33 (leading zero).
    const Bytes r31 = leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(), leafName, spki,
                                leafExtensions},
                               [](const Bytes& r, const Bytes&) { return IntegerContentLength(r) == 31; });
    CrossCheck("r31", r31, intermediate);
    out.Certificate("variant_r31", r31);
    const Bytes r33s33 = leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(), leafName,
                                   spki, leafExtensions},
                                  Shape(33, 33));
    CrossCheck("r33s33", r33s33, intermediate);
    out.Certificate("variant_r33_s33", r33s33);
    const Bytes r33s32 = leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(), leafName,
                                   spki, leafExtensions},
                                  Shape(33, 32));
    out.Certificate("variant_r33_s32", r33s32);
    const Bytes r32s33 = leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(), leafName,
                                   spki, leafExtensions},
                                  Shape(32, 33));
    out.Certificate("variant_r32_s33", r32s33);

    // Structure variants.
    out.Certificate("variant_no_extensions",
                    leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(), leafName, spki}));
    out.Certificate("variant_six_element_tbs",
                    leafLike({serial, kSignatureAlgorithm, intermediateName, Validity(), leafName, spki}));
    {
      const Bytes tbs = TbsCertificate(
          {kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(), leafName, spki, leafExtensions});
      out.Certificate("variant_four_top_level",
                      Seq({tbs, kSignatureAlgorithm, Bits(Sign(context, intermediate, tbs, AnyShape())), Tlv(0x05, {})}));
    }
    const Bytes uniqueIds = leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(), leafName,
                                      spki, Tlv(0x81, {0x00, 0xA5, 0x5A}), Tlv(0x82, {0x04, 0xF0}), leafExtensions});
    CrossCheck("unique ids", uniqueIds, intermediate);
    out.Certificate("variant_unique_ids", uniqueIds);
    out.Certificate(
        "variant_critical_false",
        leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(), leafName, spki,
                  Tlv(0xA3, Seq({Seq({Oid(kBasicConstraints), Boolean(false), Octets(Seq({}))}),
                                 Extension(kKeyUsage, true, Tlv(0x03, {0x07, 0x80}))}))}));

    // Strings and times.
    out.Certificate("variant_bmpstring",
                    leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(),
                              Seq({Attribute(kOrganization, Bmp(u"Orvane Test-Only PKI")),
                                   Attribute(kCommonName, Utf8("USB:1234:5678"))}),
                              spki, leafExtensions}));
    out.Certificate("variant_utf8_65",
                    leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName, Validity(),
                              Name("USB:1234:5678 " + std::string(51, 'x')), spki, leafExtensions}));
    out.Certificate("variant_time_utc_generalized",
                    leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName,
                              Seq({UtcTime("250101000000Z"), GeneralizedTime("20500101000000Z")}), leafName, spki,
                              leafExtensions}));
    out.Certificate("variant_time_generalized_utc",
                    leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName,
                              Seq({GeneralizedTime("20250101000000Z"), UtcTime("491231235959Z")}), leafName, spki,
                              leafExtensions}));
    out.Certificate("variant_time_generalized",
                    leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName,
                              Seq({GeneralizedTime("20250101000000Z"), GeneralizedTime("20991231235959Z")}), leafName,
                              spki, leafExtensions}));
    out.Certificate("variant_time_invalid_leap_day",
                    leafLike({kVersion3, serial, kSignatureAlgorithm, intermediateName,
                              Seq({UtcTime("250229000000Z"), UtcTime("491231235959Z")}), leafName, spki,
                              leafExtensions}));

    // ---- the simulated products' chains ----
    // A certificate signed by `issuer` whose issuer name is `issuerName`.
    auto issue = [&](const KeyPair& issuer, const Bytes& issuerName, const Bytes& subject, const KeyPair& subjectKey,
                     const Bytes& serialNumber, const Bytes& extensions, const Bytes& validity = Validity()) {
      const Bytes der = Certificate(context, issuer, TbsCertificate({kVersion3, serialNumber, kSignatureAlgorithm,
                                                                     issuerName, validity, subject,
                                                                     SubjectPublicKeyInfo(subjectKey), extensions}));
      CrossCheck(subjectKey.name, der, issuer);
      return der;
    };
    std::vector<const KeyPair*> leafKeys{&leaf};
    std::vector<std::unique_ptr<KeyPair>> keys;
    auto newKey = [&](const std::string& name) -> const KeyPair& {
      keys.push_back(std::make_unique<KeyPair>(MakeKey(context, name)));
      return *keys.back();
    };

    // Slots 4 to 7 may hold a chain that starts with a root of its own.
    const KeyPair& ownRoot = newKey("own_root_ca");
    const Bytes ownRootName = Name("USB:1234:");
    out.Certificate("own_root_ca", issue(ownRoot, ownRootName, ownRootName, ownRoot, Integer({0x30, 0x01}),
                                         CaExtensions(0x06, 0x01)));

    // Three samples of one PD source: a leaf for slots 0, 1 and 4 each (the
    // first sample's slot-0 leaf is the good leaf), every key its own.
    uint8_t serialByte = 0x01;
    for (const std::string sample : {"", "sample2_", "sample3_"}) {
      for (const std::string slot : {"slot0", "slot1", "slot4"}) {
        if (sample.empty() && slot == "slot0") continue;
        const KeyPair& key = newKey(sample + "leaf_" + slot);
        leafKeys.push_back(&key);
        const bool own = slot == "slot4";
        out.Certificate(sample + "leaf_" + slot,
                        issue(own ? ownRoot : intermediate, own ? ownRootName : intermediateName, leafName, key,
                              Integer({0x31, serialByte++}), LeafExtensions(0)));
      }
    }
    // A cable plug's leaf, in three samples, and a USB product's leaf.
    for (const std::string sample : {"", "sample2_", "sample3_"}) {
      const KeyPair& cable = newKey(sample + "cable_leaf");
      leafKeys.push_back(&cable);
      out.Certificate(sample + "cable_leaf",
                      issue(intermediate, intermediateName, leafName, cable, Integer({0x32, serialByte++}),
                            ExtensionsOf(GoodLeafParts(Concat({CableAcd(), VendorTlv(0x1234)})))));
    }
    out.Certificate("usb_product_leaf",
                    issue(intermediate, intermediateName, leafName, leaf, Integer({0x32, 0x02}),
                          ExtensionsOf(GoodLeafParts(Concat({UsbProductAcd(), VendorTlv(0x1234)})))));

    // An intermediate issued by the intermediate's own key to itself, so that
    // any number of them can stand between the intermediate and the leaf (a
    // long chain whose every certificate is well formed).
    out.Certificate("intermediate_self_issued",
                    issue(intermediate, intermediateName, intermediateName, intermediate, Integer({0x33, 0x01}),
                          CaExtensions(0x04, 0x02)));

    // ---- variants that break one rule each (leaf key, issued by the
    // intermediate unless said otherwise) ----
    auto variantLeaf = [&](const std::string& name, const Bytes& subject, const LeafParts& parts,
                           const Bytes& validity = Validity()) {
      out.Certificate("variant_" + name, issue(intermediate, intermediateName, subject, leaf, Integer({0x40, 0x01}),
                                               ExtensionsOf(parts), validity));
    };
    // Sizes: a leaf of 641 bytes (its vendor extension padded), an
    // intermediate of 513 (its issuer name padded with organizational units
    // of at most 60 letters, each string within the 64-byte limit).
    Bytes leaf641;
    for (size_t padding = 0; padding < 200 && leaf641.size() != 641; ++padding)
      leaf641 = Certificate(context, intermediate,
                            TbsCertificate({kVersion3, Integer({0x40, 0x02}), kSignatureAlgorithm, intermediateName,
                                            Validity(), leafName, spki, LeafExtensions(padding)}),
                            plain);
    if (leaf641.size() != 641) throw std::runtime_error("cannot reach 641 bytes");
    out.Certificate("variant_leaf_641", leaf641);
    const std::vector<uint64_t> kOrganizationalUnit{2, 5, 4, 11};
    auto intermediateOfSize = [&](size_t want, const Bytes& serial) {
      Bytes padded;
      for (size_t extra = 0; extra < 200 && padded.size() != want; ++extra) {
        Bytes units;
        for (size_t left = extra; left != 0;) {
          const size_t n = std::min<size_t>(left, 60);
          units = Concat({units, Attribute(kOrganizationalUnit, Printable(std::string(n, 'x')))});
          left -= n;
        }
        // The subject stays the leaf's issuer name; the issuer name (the root's) grows.
        const Bytes issuerName = Seq({Attribute(kOrganization, Printable("Orvane Test-Only PKI")), units,
                                      Attribute(kCommonName, Utf8("Test-Only Root CA"))});
        padded = Certificate(context, root,
                             TbsCertificate({kVersion3, serial, kSignatureAlgorithm, issuerName, Validity(),
                                             intermediateName, SubjectPublicKeyInfo(intermediate),
                                             CaExtensions(0x04, 0x02)}),
                             plain);
      }
      if (padded.size() != want) throw std::runtime_error("cannot reach " + std::to_string(want) + " bytes");
      return padded;
    };
    out.Certificate("variant_intermediate_513", intermediateOfSize(513, Integer({0x40, 0x03})));
    // Exactly at the limit: within it.
    out.Certificate("variant_intermediate_512", intermediateOfSize(512, Integer({0x40, 0x09})));
    out.Certificate("variant_intermediate_pathlen",
                    issue(root, rootName, intermediateName, intermediate, Integer({0x40, 0x04}),
                          Tlv(0xA3, Seq({Extension(kBasicConstraints, true, Seq({Boolean(true), Integer({0x00})})),
                                         Extension(kKeyUsage, true, Tlv(0x03, {0x02, 0x04})),
                                         Extension(kExtendedKeyUsage, true, Seq({Oid(kUsbAuthKeyPurpose)}))}))));
    // Names: upper-case hex digits; no VID (issued by the root, so that no
    // VID comes before it); a VID other than the intermediate's. A name that
    // fails its check yields no VID for the ACD, so these leaves carry no
    // vendor extension.
    const Bytes noVendor = PdSourceAcd();
    variantLeaf("name_upper_case", Name("USB:ABCD:1234"), GoodLeafParts(noVendor));
    out.Certificate("variant_leaf_no_vid", issue(root, rootName, Name("USB::"), leaf, Integer({0x40, 0x05}),
                                                 ExtensionsOf(GoodLeafParts(noVendor))));
    variantLeaf("leaf_other_vid", Name("USB:5678:abcd"), GoodLeafParts(noVendor));
    // Extensions.
    const Bytes goodAcd = AcdValue(0);
    LeafParts parts = GoodLeafParts(goodAcd);
    parts.basicConstraints = Extension(kBasicConstraints, false, Seq({}));
    variantLeaf("leaf_basic_constraints_not_critical", leafName, parts);
    parts = GoodLeafParts(goodAcd);
    parts.keyUsage = Extension(kKeyUsage, true, Tlv(0x03, {0x02, 0x84}));
    variantLeaf("leaf_key_usage_84", leafName, parts);
    // A Key Usage value that is no BIT STRING (the same two bytes as an OCTET STRING).
    parts = GoodLeafParts(goodAcd);
    parts.keyUsage = Extension(kKeyUsage, true, Tlv(0x04, {0x07, 0x80}));
    variantLeaf("leaf_key_usage_not_bitstring", leafName, parts);
    // No Basic Constraints extension at all.
    parts = GoodLeafParts(goodAcd);
    parts.basicConstraints.clear();
    variantLeaf("leaf_no_basic_constraints", leafName, parts);
    // A subject without a common name.
    variantLeaf("leaf_no_common_name", Seq({Attribute(kOrganization, Printable("Orvane Test-Only PKI"))}),
                GoodLeafParts(goodAcd));
    parts = GoodLeafParts(goodAcd);
    parts.extendedKeyUsage = Extension(kExtendedKeyUsage, true, Seq({Oid({1, 3, 6, 1, 5, 5, 7, 3, 2})}));
    variantLeaf("leaf_no_usb_auth", leafName, parts);
    variantLeaf("leaf_utc_51", leafName, GoodLeafParts(goodAcd),
                Seq({UtcTime("250101000000Z"), UtcTime("510101000000Z")}));
    parts = GoodLeafParts(goodAcd);
    parts.acd.clear();
    variantLeaf("leaf_no_acd", leafName, parts);
    // ACDs.
    variantLeaf("acd_out_of_order", leafName,
                GoodLeafParts(Concat({AcdTlv(kAcdVersion, {0x40}), kAcdSourceCapabilitiesTlv, kAcdXidTlv,
                                      SecurityTlv(), VendorTlv(0x1234)})));
    variantLeaf("acd_cable_capabilities", leafName,
                GoodLeafParts(Concat({AcdTlv(kAcdVersion, {0x40}), kAcdXidTlv, kAcdSourceCapabilitiesTlv,
                                      kAcdCableCapabilitiesTlv, SecurityTlv(), VendorTlv(0x1234)})));
    variantLeaf("acd_vendor_other", leafName, GoodLeafParts(Concat({PdSourceAcd(), VendorTlv(0x5678)})));
    variantLeaf("acd_ic_vendor_other", leafName,
                GoodLeafParts(Concat({AcdTlv(kAcdVersion, {0x40}), kAcdXidTlv, kAcdSourceCapabilitiesTlv,
                                      SecurityTlv(0x5678), VendorTlv(0x1234)})));
    // Without a VERSION TLV: the product's kind comes from the operator, and
    // the walk misses the VERSION it requires.
    variantLeaf("acd_no_version", leafName,
                GoodLeafParts(Concat({kAcdXidTlv, kAcdSourceCapabilitiesTlv, SecurityTlv(), VendorTlv(0x1234)})));
    // A second leaf of the good leaf's key (a key used twice).
    out.Certificate("variant_leaf_same_key", issue(intermediate, intermediateName, leafName, leaf,
                                                   Integer({0x40, 0x07}), LeafExtensions(0)));
    // A leaf that names the intermediate as its issuer but is signed by the root.
    out.Certificate("variant_leaf_wrong_signer",
                    Certificate(context, root,
                                TbsCertificate({kVersion3, Integer({0x40, 0x06}), kSignatureAlgorithm, intermediateName,
                                                Validity(), leafName, spki, LeafExtensions(0)})));

    // A leaf whose serial number is an INTEGER with a needless leading zero:
    // no DER, though it splits, is a leaf and its signature holds.
    out.Certificate("variant_leaf_serial_not_der",
                    Certificate(context, intermediate,
                                TbsCertificate({kVersion3, Tlv(0x02, {0x00, 0x40, 0x08}), kSignatureAlgorithm,
                                                intermediateName, Validity(), leafName, spki, LeafExtensions(0)})));

    // A leaf of X.509 version 2 (version field 1): a sound DER tree, a leaf,
    // its signature holds, but it is no v3 certificate.
    out.Certificate("variant_leaf_version_2",
                    Certificate(context, intermediate,
                                TbsCertificate({Tlv(0xA0, Integer({0x01})), Integer({0x40, 0x0A}), kSignatureAlgorithm,
                                                intermediateName, Validity(), leafName, spki, LeafExtensions(0)})));
    // An intermediate whose cA is encoded 01h: TRUE to a lenient reader, but
    // DER encodes TRUE as FFh only.
    out.Certificate("variant_intermediate_ca_01",
                    issue(root, rootName, intermediateName, intermediate, Integer({0x40, 0x0B}),
                          Tlv(0xA3, Seq({Extension(kBasicConstraints, true, Seq({Tlv(0x01, {0x01})})),
                                         Extension(kKeyUsage, true, Tlv(0x03, {0x02, 0x04})),
                                         Extension(kExtendedKeyUsage, true, Seq({Oid(kUsbAuthKeyPurpose)}))}))));
    // A leaf whose Extended Key Usage extension is not marked critical.
    parts = GoodLeafParts(goodAcd);
    parts.extendedKeyUsage = Extension(kExtendedKeyUsage, false, Seq({Oid(kUsbAuthKeyPurpose)}));
    variantLeaf("leaf_extended_key_usage_not_critical", leafName, parts);

    for (const KeyPair* key : {&root, &intermediate, &leaf}) WritePrivateKey(out.folder, *key);
    for (const auto& key : keys) WritePrivateKey(out.folder, *key);
    for (const KeyPair* key : leafKeys) {
      const Bytes scalar = ToBytes(key->secret.get(), 32);
      WriteFile(out.folder + "/testonly_" + key->name + "_key.bin", scalar.data(), scalar.size());
    }
    std::printf("testpki: %d certificates and %zu keys written to %s\n", out.count, 3 + keys.size(),
                out.folder.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "testpki: %s\n", error.what());
    return 1;
  }
}
