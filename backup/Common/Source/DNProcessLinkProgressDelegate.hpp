#pragma once
// Progress of a backup or restore sent to the parent over the process link,
// one message per rise of the rounded percentage.
#include <cstdint>
#include <memory>

#include "parvex/QVRNames.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace dunmarch {

using parvex::QVRBackupPercentageKey;

class DNProcessLinkProgressDelegate {
public:
    using Sender = int (*)(const zo::ZoDictionary* message);

    // Sends through the process link; tests give their own sender.
    static std::unique_ptr<DNProcessLinkProgressDelegate> processLinkProgressDelegate(Sender sender = nullptr);

    // percentage + 0.5 cut toward zero; sent when above the last value sent.
    void progressUpdatedWithPercentage(double percentage, std::uint64_t size);

private:
    explicit DNProcessLinkProgressDelegate(Sender s) : send_(s) {}
    Sender send_;
    long long lastValueSent_ = 0;
};

}  // namespace dunmarch
