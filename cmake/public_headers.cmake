# The headers a host sees; installed as they are. Keep third-party types out of them.
set(KALVOR_PUBLIC_HEADERS
  kalvorcore/kalvorcore.hpp
  kalvorcore/export.hpp
  kalvorcore/errors/exceptions.hpp
  kalvorcore/errors/KalvorInternalError.hpp
  kalvorcore/log.hpp
  kalvorcore/platform/value/Value.hpp
  kalvorcore/platform/value/repr.hpp
  kalvorcore/platform/value/json.hpp
)
