// 2-D convolution through oneDNN (f32), for builds that have it. oneDNN
// picks its own blocked layouts; the plain (n, c, h, w) tensors are reordered
// in and out. Its exceptions stay inside this file.
#include "tensor/cpu/conv_dnnl.hpp"

#if defined(ZELV_HAVE_DNNL)
#include <oneapi/dnnl/dnnl.hpp>

namespace zelv_tensor::cpu {

Status conv2d_dnnl(const float* x, const float* w, const float* bias, float* y, const ConvShape& s) {
  try {
    using dnnl::memory;
    static dnnl::engine eng(dnnl::engine::kind::cpu, 0);
    dnnl::stream strm(eng);
    const memory::dims src_dims{s.n, s.c, s.h, s.w};
    const memory::dims dst_dims{s.n, s.co, s.oh, s.ow};
    const memory::dims bias_dims{s.co};
    const bool grouped = s.groups > 1;
    const memory::dims wei_dims = grouped ? memory::dims{s.groups, s.co / s.groups, s.c / s.groups, s.kh, s.kw}
                                          : memory::dims{s.co, s.c, s.kh, s.kw};
    const auto f32 = memory::data_type::f32;
    memory::desc src_any(src_dims, f32, memory::format_tag::any);
    memory::desc wei_any(wei_dims, f32, memory::format_tag::any);
    memory::desc dst_any(dst_dims, f32, memory::format_tag::any);
    memory::desc bias_md(bias_dims, f32, memory::format_tag::x);
    dnnl::convolution_forward::desc desc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_any, wei_any,
        bias ? bias_md : memory::desc(), dst_any, {s.sh, s.sw}, {s.dh - 1, s.dw - 1}, {s.pt, s.pl}, {s.pb, s.pr});
    dnnl::convolution_forward::primitive_desc pd(desc, eng);

    memory src_user({src_dims, f32, memory::format_tag::nchw}, eng, const_cast<float*>(x));
    memory wei_user({wei_dims, f32, grouped ? memory::format_tag::goihw : memory::format_tag::oihw}, eng,
                    const_cast<float*>(w));
    memory dst_user({dst_dims, f32, memory::format_tag::nchw}, eng, y);

    memory src_m = src_user, wei_m = wei_user, dst_m = dst_user;
    if (pd.src_desc() != src_user.get_desc()) {
      src_m = memory(pd.src_desc(), eng);
      dnnl::reorder(src_user, src_m).execute(strm, src_user, src_m);
    }
    if (pd.weights_desc() != wei_user.get_desc()) {
      wei_m = memory(pd.weights_desc(), eng);
      dnnl::reorder(wei_user, wei_m).execute(strm, wei_user, wei_m);
    }
    if (pd.dst_desc() != dst_user.get_desc()) dst_m = memory(pd.dst_desc(), eng);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src_m}, {DNNL_ARG_WEIGHTS, wei_m}, {DNNL_ARG_DST, dst_m}};
    if (bias) args.emplace(DNNL_ARG_BIAS, memory(bias_md, eng, const_cast<float*>(bias)));
    dnnl::convolution_forward(pd).execute(strm, args);
    if (dst_m != dst_user) dnnl::reorder(dst_m, dst_user).execute(strm, dst_m, dst_user);
    strm.wait();
    return {};
  } catch (const std::exception& e) {
    return zelv::err(std::string("conv2d: oneDNN failed: ") + e.what());
  }
}

}  // namespace zelv_tensor::cpu

#endif
