// tvx-decoder's Linux half, when the image libraries are linked in statically: libpng refers to
// pow, floor, frexp and modf, for gamma tables and the text of its sCAL chunk, which the decoder
// never asks for. Defined here, they bind libm on their first call, so that a run does not load and relocate
// the maths library at start-up. The results are libm's own.
#include <dlfcn.h>

#include <cstdlib>

namespace {

template <class Fn>
Fn from_libm(const char* name) {
  void* lib = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  void* fn = lib != nullptr ? ::dlsym(lib, name) : nullptr;
  if (fn == nullptr) std::abort();  // part of the C library: missing only on a broken system
  return reinterpret_cast<Fn>(fn);
}

}  // namespace

extern "C" double pow(double x, double y) noexcept {
  static const auto real = from_libm<double (*)(double, double)>("pow");
  return real(x, y);
}

extern "C" double floor(double x) noexcept {
  static const auto real = from_libm<double (*)(double)>("floor");
  return real(x);
}

extern "C" double frexp(double x, int* exponent) noexcept {
  static const auto real = from_libm<double (*)(double, int*)>("frexp");
  return real(x, exponent);
}

extern "C" double modf(double x, double* whole) noexcept {
  static const auto real = from_libm<double (*)(double, double*)>("modf");
  return real(x, whole);
}
