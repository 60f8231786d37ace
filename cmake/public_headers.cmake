# The headers a host sees; installed as they are. Keep third-party types out of them.
set(KALVOR_PUBLIC_HEADERS
  kalvorcore/kalvorcore.hpp
  kalvorcore/export.hpp
  kalvorcore/errors/exceptions.hpp
  kalvorcore/errors/KalvorInternalError.hpp
  kalvorcore/log.hpp
  kalvorcore/platform/plot/colors.hpp
  kalvorcore/platform/plot/rc.hpp
  kalvorcore/platform/plot/artists.hpp
  kalvorcore/platform/plot/Axes.hpp
  kalvorcore/platform/plot/Figure.hpp
)
