# The headers a host sees; installed as they are. Keep third-party types out of them.
set(KALVOR_PUBLIC_HEADERS
  kalvorcore/kalvorcore.hpp
  kalvorcore/export.hpp
  kalvorcore/errors/exceptions.hpp
  kalvorcore/errors/KalvorInternalError.hpp
  kalvorcore/log.hpp
  kalvorcore/platform/tracking/Backend.hpp
  kalvorcore/platform/tracking/FileStore.hpp
  kalvorcore/platform/tracking/RecordingBackend.hpp
  kalvorcore/platform/tracking/RestStore.hpp
  kalvorcore/platform/tracking/tracking.hpp
)
