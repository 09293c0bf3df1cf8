# System libraries of the casting engine: X11 with MIT-SHM (capture), XRender (the server's
# copy of the screen into shared pixmaps, made opaque), XFixes (pointer image and damage
# regions), XDamage (changed screen areas) and RandR (displays, screen changes).
if(NOT TARGET TavloCastingEngine)
  return()
endif()
pkg_check_modules(TAVLO_ENGINE_X11 REQUIRED IMPORTED_TARGET GLOBAL
                  x11 xext xrender xfixes xdamage xrandr)
target_link_libraries(TavloCastingEngine PUBLIC PkgConfig::TAVLO_ENGINE_X11)
# The pixel buffer type is header-only; reach it even before the kit's library exists.
target_include_directories(TavloCastingEngine PUBLIC ${CMAKE_SOURCE_DIR}/platform)
