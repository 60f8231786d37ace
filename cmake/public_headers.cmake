# The headers a host sees; installed as they are. Keep third-party types out of them.
set(KALVOR_PUBLIC_HEADERS
  kalvorcore/kalvorcore.hpp
  kalvorcore/export.hpp
  kalvorcore/errors/exceptions.hpp
  kalvorcore/errors/KalvorInternalError.hpp
  kalvorcore/log.hpp
  kalvorcore/platform/table/Column.hpp
  kalvorcore/platform/table/Index.hpp
  kalvorcore/platform/table/Table.hpp
  kalvorcore/platform/table/hash.hpp
  kalvorcore/platform/value/Value.hpp
  kalvorcore/platform/value/repr.hpp
  kalvorcore/platform/value/json.hpp
)
