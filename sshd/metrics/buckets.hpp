#pragma once
// Bucket bounds, in seconds, of the duration histograms.

#include <vector>

namespace taskoro::sshd::metrics {

// Logins and database look-ups: a millisecond to a few seconds.
inline const std::vector<double> kLookupBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                0.1,    0.25,  0.5,    1,     2.5,  5};
// Git commands: a quick ls-remote to a clone of a large repository.
inline const std::vector<double> kCommandBuckets{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                 2.5,  5,     10,   30,  60,   300, 900};

}  // namespace taskoro::sshd::metrics
