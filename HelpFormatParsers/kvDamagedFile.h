// Damaged help files are bad input, not faults of the engine: whatever a file's bytes
// can trigger reaches a reader's caller as EParseFileError naming the file, without
// source locations. Code that reads bytes without the file's name at hand (a cursor
// over a copied block, a B-tree page, a topic record) raises EDamagedHelpData; the
// reader's operation that met it (NameDamagedFile) raises it again with its file's
// name, together with the list and range errors that numbers read from the file cause.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kvFormatIntf.h"

namespace kv {

// An EParseFileError whose message says what is damaged but not in which file:
// "Error: The help file is damaged: <reason>.".
class EDamagedHelpData : public EParseFileError {
public:
    explicit EDamagedHelpData(std::string Reason);
    const std::string& Reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

[[noreturn]] void RaiseDamagedHelpData(std::string Reason);

// Raises EDamagedHelpData with Reason unless Cond holds: a check of bytes read from a
// help file (KV_ASSERT stays for the engine's own invariants).
#define KV_CHECK_DATA(Cond, Reason)                      \
    do {                                                 \
        if (!(Cond)) ::kv::RaiseDamagedHelpData(Reason); \
    } while (0)

// "Error: The "<file>" help file is damaged: <reason>."
std::string DamagedFileMessage(const WideString& FileName, std::string_view Reason);

// Runs Operation of the reader of FileName, raising again as EParseFileError naming
// the file what damaged bytes caused in it.
template <class TOperation>
decltype(auto) NameDamagedFile(const WideString& FileName, TOperation&& Operation) {
    try {
        return std::forward<TOperation>(Operation)();
    } catch (const EDamagedHelpData& e) {
        throw EParseFileError(DamagedFileMessage(FileName, e.Reason()));
    } catch (const EListError& e) {
        throw EParseFileError(DamagedFileMessage(FileName, e.what()));
    } catch (const std::out_of_range& e) {
        throw EParseFileError(DamagedFileMessage(FileName, "a number lies outside its range"));
    } catch (const std::length_error& e) {
        throw EParseFileError(DamagedFileMessage(FileName, "a length lies outside its range"));
    }
}

}  // namespace kv
