#include "kvDamagedFile.h"

#include "Text/kvText.h"

namespace kv {

namespace {

// A reason ends with one full stop.
std::string_view Trimmed(std::string_view Reason) {
    while (!Reason.empty() && (Reason.back() == '.' || Reason.back() == ' ')) Reason.remove_suffix(1);
    return Reason;
}

}  // namespace

EDamagedHelpData::EDamagedHelpData(std::string Reason)
    : EParseFileError(Format("Error: The help file is damaged: %.*s.", static_cast<int>(Trimmed(Reason).size()),
                             Trimmed(Reason).data())),
      reason_(std::move(Reason)) {}

void RaiseDamagedHelpData(std::string Reason) { throw EDamagedHelpData(std::move(Reason)); }

std::string DamagedFileMessage(const WideString& FileName, std::string_view Reason) {
    const std::string_view reason = Trimmed(Reason);
    return Format("Error: The \"%s\" help file is damaged: %.*s.", WideToUtf8(FileName).c_str(),
                  static_cast<int>(reason.size()), reason.data());
}

}  // namespace kv
