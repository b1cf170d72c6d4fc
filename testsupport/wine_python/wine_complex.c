/* The C99 complex functions with the Windows C runtime's calling convention, for a test
 * interpreter under Wine 8, whose ucrtbase.dll exports many of them as stubs that abort.
 * wine_gaps.py points each stub at the function of the same name here (prefix wg_).
 *
 * The runtime's types are structures: _Fcomplex {float, float} (8 bytes, passed and
 * returned in a register), _Dcomplex {double, double} and _Lcomplex (long double is double
 * there; 16 bytes, passed and returned through memory). GCC gives structures of these
 * sizes the same x64 convention. */
#include <complex.h>
#include <math.h>

typedef struct { float re, im; } fcomplex;
typedef struct { double re, im; } dcomplex;

static inline float _Complex from_f(fcomplex z) { return __builtin_complex(z.re, z.im); }
static inline double _Complex from_d(dcomplex z) { return __builtin_complex(z.re, z.im); }
static inline fcomplex to_f(float _Complex z) { fcomplex r = {crealf(z), cimagf(z)}; return r; }
static inline dcomplex to_d(double _Complex z) { dcomplex r = {creal(z), cimag(z)}; return r; }

#define EXPORT __declspec(dllexport)

/* name: the double function; the float one is name##f, the long double one name##l. */
#define REAL_VALUED(name)                                                   \
  EXPORT double wg_##name(dcomplex z) { return name(from_d(z)); }          \
  EXPORT float wg_##name##f(fcomplex z) { return name##f(from_f(z)); }     \
  EXPORT double wg_##name##l(dcomplex z) { return name(from_d(z)); }

#define COMPLEX_VALUED(name)                                                       \
  EXPORT dcomplex wg_##name(dcomplex z) { return to_d(name(from_d(z))); }         \
  EXPORT fcomplex wg_##name##f(fcomplex z) { return to_f(name##f(from_f(z))); }   \
  EXPORT dcomplex wg_##name##l(dcomplex z) { return to_d(name(from_d(z))); }

REAL_VALUED(cabs)
REAL_VALUED(carg)
REAL_VALUED(creal)
REAL_VALUED(cimag)

COMPLEX_VALUED(conj)
COMPLEX_VALUED(cproj)
COMPLEX_VALUED(cexp)
COMPLEX_VALUED(clog)
COMPLEX_VALUED(csqrt)
COMPLEX_VALUED(csin)
COMPLEX_VALUED(ccos)
COMPLEX_VALUED(ctan)
COMPLEX_VALUED(casin)
COMPLEX_VALUED(cacos)
COMPLEX_VALUED(catan)
COMPLEX_VALUED(csinh)
COMPLEX_VALUED(ccosh)
COMPLEX_VALUED(ctanh)
COMPLEX_VALUED(casinh)
COMPLEX_VALUED(cacosh)
COMPLEX_VALUED(catanh)

EXPORT dcomplex wg_cpow(dcomplex x, dcomplex y) { return to_d(cpow(from_d(x), from_d(y))); }
EXPORT fcomplex wg_cpowf(fcomplex x, fcomplex y) { return to_f(cpowf(from_f(x), from_f(y))); }
EXPORT dcomplex wg_cpowl(dcomplex x, dcomplex y) { return to_d(cpow(from_d(x), from_d(y))); }
