// The decoders that gain from wider vector units, compiled for x86-64-v3 (AVX2);
// the build gives this source -march=x86-64-v3 -ffp-contract=off and defines
// QLSN_WIDE_DECODERS_X86_64 where the target and the compiler allow it, and
// FrameDecoding.cpp calls them only on a CPU that runs that set.
//
// The decoders themselves are those of DecodeKernels.h, instantiated here
// with internal linkage; only the two functions below, in a namespace of
// this set's own, are visible to the rest of the library. Nothing else may
// be included here: an inline function or template of a shared header would
// be compiled with this set's instructions into a weak symbol that the
// linker could pick for the baseline code as well.
#if QLSN_WIDE_DECODERS_X86_64

#if !defined(__x86_64__) || !defined(__AVX2__)
#error "this source must be compiled with -march=x86-64-v3"
#endif

#include "streaming/DecodeKernels.h"

namespace qlsn::decode_x86_64_v3 {

RunDecoder fullBlocks(int32_t frameType, int32_t wireType) { return fullBlocksOf(frameType, wireType); }

RunDecoder packedRun(int32_t frameType, int32_t wireType) { return packedRunOf(frameType, wireType); }

}  // namespace qlsn::decode_x86_64_v3

#endif
