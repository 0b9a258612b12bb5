// A message whose text is already complete (header and body as a producer
// handed it over, RFC 5322): written out as it stands, only its line breaks
// made CR LF, with the envelope (sender and recipients) kept beside it as
// for any message. Also the reading of such a text's header block.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/StringList.h"
#include "message/Message.h"

namespace tw {

class TBodyFile;

class TmsCompleteMessage : public TmsMessage {
 public:
  TmsCompleteMessage() = default;

  // The message text, bytes as stored.
  std::string Text;
  // Instead of Text: the text as a queued file, read in blocks at each
  // writing, so a large message costs a few blocks of memory. A text that
  // needs no fitting for any relay (no byte over 127, no line over 998
  // octets, see FitForRelay) goes line by line; one that may need it
  // (FileNeedsFit) is fitted in two readings of the file (TStreamedFit),
  // or read whole when its structure is past that fitting's limits. A
  // writing that finds the file other than it was looked at raises
  // EMessageError, and the attempt is made again from the file as it is.
  std::shared_ptr<const TBodyFile> File;
  bool FileNeedsFit = false;

  // Writes Text made fit for RelayOffers (message/RelayFit: unchanged when
  // it needs nothing) with every line break (CR LF, LF or a lone CR) as
  // CR LF, the last one included; a text without a final line break gets
  // one with the end of the data. Raises EMessageUnfit when it cannot be
  // made fit.
  void SaveToStream(TStream& stream) override;
};

// One header field of a message text: its name and the bytes it takes,
// continuation lines and line breaks included.
struct HeaderField {
  std::string name;
  size_t begin = 0;
  size_t end = 0;
};

// The header of a message text: its fields, up to the empty line that ends
// them; without such a line, up to the first line that is neither a field
// nor a continuation (or the end of the text).
struct HeaderLayout {
  std::vector<HeaderField> fields;
  size_t headerEnd = 0;    // where the fields end (the empty line, if any, starts here)
  size_t bodyStart = 0;    // the first body byte, past the empty line
  bool separated = false;  // an empty line ends the fields
};
HeaderLayout ParseHeaderLayout(std::string_view text);

// Whether a text whose lines are these needs nothing from FitForRelay for
// any relay: no byte over 127 and no line over 998 octets.
bool FitsEveryRelay(std::string_view line);

// A line that starts a header field: "Name:" with a name of printable
// characters other than ":".
bool IsFieldLine(std::string_view line);

// The header lines of a message text (continuation lines as their own
// entries), as the header lookups take them.
TStringList HeaderBlock(std::string_view text);

}  // namespace tw
