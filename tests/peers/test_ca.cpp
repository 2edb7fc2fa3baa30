#include "peers/test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tevra::peers {

namespace fs = std::filesystem;

Result<IssuedCert> TestCa::issue(const std::string& name, const std::vector<std::string>& sans) const {
  IssuedCert out{dir / (name + ".crt"), dir / (name + ".key")};
  const fs::path csr = dir / (name + ".csr"), ext = dir / (name + ".ext");
  std::string san;
  for (const auto& s : sans) san += (san.empty() ? "" : ",") + s;
  TRY(write_file(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"));
  TRY(run_command({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", out.key.string(), "-out", csr.string(), "-subj", "/CN=" + name}));
  TRY(run_command({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey",
                   ca_key.string(), "-CAcreateserial", "-out", out.cert.string(), "-days", "2", "-extfile",
                   ext.string()}));
  fs::permissions(out.key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  return out;
}

Result<TestCa> TestCa::create(const fs::path& d) {
  TestCa ca;
  ca.dir = d;
  ca.ca_cert = d / "ca.crt";
  ca.ca_key = d / "ca.key";
  TRY(run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", ca.ca_key.string(), "-out", ca.ca_cert.string(), "-days", "2", "-subj",
                   "/CN=Tevra Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"}));
  auto server = TRY(ca.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
  ca.server_cert = server.cert;
  ca.server_key = server.key;
  return ca;
}

const TestCa& TestCa::shared() {
  // Lives as long as the process; the folder is removed at exit.
  static std::unique_ptr<TempDir> dir;
  static const TestCa ca = [] {
    dir = std::make_unique<TempDir>(TempDir::create("ca"));
    fs::permissions(dir->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    auto made = create(dir->path());
    if (!made) {
      std::fprintf(stderr, "test CA: %s\n", made.error().c_str());
      std::abort();
    }
    ::setenv("SSL_CERT_FILE", made->ca_cert.c_str(), 1);
    return *made;
  }();
  return ca;
}

}  // namespace tevra::peers
