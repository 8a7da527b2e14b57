#include "test_util.hpp"

#include <cstring>
#include <stdexcept>

NpyArray read_npy(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open fixture " + p.string());
  std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (all.size() < 10 || std::memcmp(all.data(), "\x93NUMPY", 6) != 0) throw std::runtime_error("not npy: " + p.string());
  const int major = all[6];
  std::size_t hlen, hstart;
  if (major == 1) {
    hlen = all[8] | (all[9] << 8);
    hstart = 10;
  } else {
    hlen = all[8] | (all[9] << 8) | (all[10] << 16) | (static_cast<std::size_t>(all[11]) << 24);
    hstart = 12;
  }
  std::string header(all.begin() + static_cast<long>(hstart), all.begin() + static_cast<long>(hstart + hlen));
  NpyArray a;
  auto d = header.find("'descr': '");
  a.descr = header.substr(d + 10, header.find('\'', d + 10) - (d + 10));
  if (header.find("'fortran_order': True") != std::string::npos) throw std::runtime_error("fortran order npy");
  auto s = header.find("'shape': (");
  auto e = header.find(')', s);
  std::string dims = header.substr(s + 10, e - (s + 10));
  std::size_t pos = 0;
  while (pos < dims.size()) {
    while (pos < dims.size() && (dims[pos] == ' ' || dims[pos] == ',')) ++pos;
    if (pos >= dims.size()) break;
    std::size_t used = 0;
    a.shape.push_back(std::stoll(dims.substr(pos), &used));
    pos += used;
  }
  a.data.assign(all.begin() + static_cast<long>(hstart + hlen), all.end());
  return a;
}

zt::Tensor npy_tensor(const std::filesystem::path& p) {
  NpyArray a = read_npy(p);
  zt::DType dt;
  if (a.descr == "<f2") dt = zt::DType::F16;
  else if (a.descr == "<f4") dt = zt::DType::F32;
  else if (a.descr == "<f8") dt = zt::DType::F64;
  else if (a.descr == "|u1") dt = zt::DType::U8;
  else if (a.descr == "<i8") dt = zt::DType::I64;
  else if (a.descr == "<u4") dt = zt::DType::U32;
  else if (a.descr == "<u2" && p.stem().string().ends_with("_bf16")) dt = zt::DType::BF16;
  else throw std::runtime_error("unsupported npy dtype " + a.descr + " in " + p.string());
  return MUST(zt::from_bytes(a.data.data(), a.data.size(), dt, a.zshape()));
}

Mismatch compare(const std::vector<double>& got, const std::vector<double>& want, double atol, double rtol) {
  Mismatch m;
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    const double g = got[i], w = want[i];
    if (std::isnan(w) || std::isnan(g)) {
      if (std::isnan(w) != std::isnan(g) && m.index < 0) {
        m.index = static_cast<std::int64_t>(i);
        m.got = g;
        m.want = w;
        m.nan_mismatch = true;
      }
      continue;
    }
    if (std::isinf(w) || std::isinf(g)) {
      if (g != w && m.index < 0) {
        m.index = static_cast<std::int64_t>(i);
        m.got = g;
        m.want = w;
      }
      continue;
    }
    const double excess = std::fabs(g - w) - (atol + rtol * std::fabs(w));
    if (excess > m.worst) {
      m.worst = excess;
      m.index = static_cast<std::int64_t>(i);
      m.got = g;
      m.want = w;
    }
  }
  return m;
}
