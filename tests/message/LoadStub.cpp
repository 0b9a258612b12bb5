// The message objects' LoadFromStream lives with the MIME decoder
// (tw_decoder), which this test program does not link. These weak fallbacks
// only satisfy the linker; a real definition replaces them wherever the
// decoder is linked in. No test here calls them.
#include "base/Exception.h"
#include "message/msmsg.h"

namespace tw {

[[gnu::weak]] void TmsMessage::LoadFromStream(TStream&) { throw Exception("The message decoder is not linked"); }
[[gnu::weak]] void TmsArticle::LoadFromStream(TStream&) { throw Exception("The message decoder is not linked"); }

}  // namespace tw
