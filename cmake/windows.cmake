# Windows builds (MinGW-w64): the libraries are ZrBase.dll, ZrFSBase.dll,
# ZrCodec.dll and ZrRecord.dll with their import libraries (libZrBase.dll.a,
# ...), and every DLL and program lands in bin/, so that a program finds the
# DLLs beside it, as Windows looks for them.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Names like min, max, GetMessage, PostMessage stay out of our classes.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

if(MINGW)
  # std::thread of the posix-threads compiler stands on winpthreads; its DLL
  # goes beside ours (one copy of the threads library for the process).
  find_file(ZR_WINPTHREAD_DLL libwinpthread-1.dll
    PATHS /usr/${ZR_MINGW_TRIPLE}/lib /usr/x86_64-w64-mingw32/lib NO_CMAKE_FIND_ROOT_PATH)
  if(ZR_WINPTHREAD_DLL)
    file(COPY ${ZR_WINPTHREAD_DLL} DESTINATION ${CMAKE_BINARY_DIR}/bin)
    install(FILES ${ZR_WINPTHREAD_DLL} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()

# The test lists are read by running the test programs: at build time under
# Wine (the toolchain's emulator), else only when ctest runs.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# GoogleTest is not packaged for the target: build it from Debian's sources.
if(ZR_BUILD_TESTS AND NOT TARGET GTest::gtest)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND AND EXISTS /usr/src/googletest/CMakeLists.txt)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  endif()
endif()
