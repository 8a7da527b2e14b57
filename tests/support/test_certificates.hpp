// A throw-away certificate authority and a server certificate it signed, made
// with the openssl tool the first time a test asks for them and removed when
// the process ends. The server certificate names 127.0.0.1 and 127.0.0.2 (IP
// subject alternative names) and nothing else, so "localhost" is a wrong host
// name for it. Clients trust the CA through their extra CA file setting.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelv_test {

class TestCertificates {
 public:
  // The process-wide set; throws when the openssl tool fails.
  static const TestCertificates& get() {
    static TestCertificates certs;
    return certs;
  }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  ~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  TestCertificates() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelv-test-ca-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder for the test certificates");
    dir_ = tmpl;
    const std::string cmd =
        "cd '" + dir_.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=ZelvTestCA 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the openssl tool could not make the test certificates");
  }
  std::filesystem::path dir_;
};

}  // namespace zelv_test
