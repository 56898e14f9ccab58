// Stands for a CUDA toolkit's headers linked into a system include folder: the host backend
// must never pick them.
#error "a toolkit's cuda_runtime.h was picked instead of the host backend's"
