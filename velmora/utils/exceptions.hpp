#pragma once
// Error kinds of the market-data side. Both are ordinary errors
// (core::Error), so guards that catch ordinary errors catch them too; raise
// them chained to a cause with std::throw_with_nested.

#include "velmora/core/errors.hpp"

namespace velmora::utils {

/// Fetching or reading market data failed (file, library, cache or network).
class DataProviderError : public core::Error {
public:
    using core::Error::Error;
};

/// A data source does not know the requested symbol.
class SymbolNotFoundError : public DataProviderError {
public:
    using DataProviderError::DataProviderError;
};

}  // namespace velmora::utils
