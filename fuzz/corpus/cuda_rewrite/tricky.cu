#if 0
k<<<1,1>>>(x);
#else
k<a<b>, c><<<g, b, s, st>>>(R"d(<<<)d", '<');
#endif
extern __shared__ __align__(16) float s[] ;
asm volatile("bar.sync 0;");
t = clock();
