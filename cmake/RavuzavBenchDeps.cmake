# What every benchmark program needs, looked for once; RAVUZAV_BENCH_MISSING names what is not
# installed. A build that validates a card leaves the benchmarks out where it is missing (a GPU
# machine may lack it), and its verdict says so; the bench presets stop instead.
find_package(benchmark QUIET)
find_package(OpenMP QUIET COMPONENTS CXX)
set(RAVUZAV_BENCH_MISSING "")
if(NOT benchmark_FOUND)
  list(APPEND RAVUZAV_BENCH_MISSING "Google Benchmark (libbenchmark-dev)")
endif()
if(NOT OpenMP_CXX_FOUND)
  list(APPEND RAVUZAV_BENCH_MISSING "OpenMP (the compiler's own: libgomp with g++)")
endif()
list(JOIN RAVUZAV_BENCH_MISSING " and " RAVUZAV_BENCH_MISSING)
