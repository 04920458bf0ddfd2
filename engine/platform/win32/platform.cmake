# What the Windows platform folder needs of the system: Windows 7 and later; the
# serial, registry, device-setup and timer services, the shell's parser of the wide
# command line and its known folders.
target_compile_definitions(tovrak_platform INTERFACE
  _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(tovrak_platform INTERFACE setupapi advapi32 winmm uuid shell32 ole32)

# The mutex every running program holds (platform::RunningMark), by which the installer
# and the uninstaller (packaging/windows) know that a program runs. Per session: the
# programs are installed per user.
set(TOVRAK_RUNNING_MUTEX "Local\\tovraktool-running" CACHE INTERNAL "")
string(REPLACE "\\" "\\\\" running_mutex_literal "${TOVRAK_RUNNING_MUTEX}")
target_compile_definitions(tovrak_platform INTERFACE TOVRAK_RUNNING_MUTEX=L"${running_mutex_literal}")
