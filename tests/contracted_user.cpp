// A user's file built with contraction into fused multiply-adds and without inlining, so that it
// keeps its own out-of-line copies of the inline value routines the library's self-tests call.
// Linked ahead of the library, none of them may replace the library's strict copies.

#include "ravuzav/ravuzav.hpp"

double contracted_user_work(double angle) {
  double m[9], h[9], p[9];
  ravuzav::mat3_rot_from_axisangle(ravuzav::cuvect3(1, 2, 3), angle, m);
  ravuzav::mat3_inverse(m);
  ravuzav::mat3_mult(m, m, p);
  ravuzav::mat3_hodgedual(ravuzav::cuvect3(3, 2, 1), h);
  const ravuzav::cuvect3 v = ravuzav::mat3_mult(p, ravuzav::cuvect3(1, 1, 1));
  float mf[9];
  ravuzav::mat3f_rot_from_axisangle(ravuzav::cuvect3f(1, 2, 3), static_cast<float>(angle), mf);
  ravuzav::mat3f_inverse(mf);
  const ravuzav::cumat4 inv = ravuzav::minverse(ravuzav::cumat4());
  const ravuzav::cmp::cucomp128 z = ravuzav::cmp::exp(ravuzav::cmp::cucomp128(angle));
  return v.x + h[1] + mf[0] + inv[0] + z.re + ravuzav::dpr32_randnf(nullptr);
}
