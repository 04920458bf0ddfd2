# What the POSIX platform folder needs of the system: libudev, for the serial device
# list (serial_devices.cpp) and the device monitor (device_monitor_udev.cpp).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
target_link_libraries(tovrak_platform INTERFACE PkgConfig::LIBUDEV)
