/*
 * Rounds progress to whole percentages and sends the parent only values above the last one sent.
 */
#include "DNProcessLinkProgressDelegate.hpp"

#include <cmath>

#include "parvex/QVRProcessLink.hpp"
#include "zo/ZoNumber.hpp"

namespace dunmarch {

using namespace zo;

std::unique_ptr<DNProcessLinkProgressDelegate> DNProcessLinkProgressDelegate::processLinkProgressDelegate(Sender sender) {
    return std::unique_ptr<DNProcessLinkProgressDelegate>(
        new DNProcessLinkProgressDelegate(sender ? sender : &parvex::QVRProcessLinkSendMessageToParent));
}

void DNProcessLinkProgressDelegate::progressUpdatedWithPercentage(double percentage, std::uint64_t) {
    // With 0 last sent, 0.4 becomes 0 and sends nothing, while 0.5 becomes 1 and is sent. NaN
    // fails every ordered comparison, hence the negated test below.
    double v = std::trunc(percentage + 0.5);
    // A value that is no number, or beyond any percentage, sends nothing.
    if (!(v > static_cast<double>(lastValueSent_)) || v > 1e12) return;
    auto value = static_cast<long long>(v);
    auto message = ZoDictionary::dictionaryWithPairs(
        {{QVRBackupPercentageKey.get(), ZoNumber::numberWithLongLong(value).get()}});
    send_(message.get());
    lastValueSent_ = value;
}

}  // namespace dunmarch
