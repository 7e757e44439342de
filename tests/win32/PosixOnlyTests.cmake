# Test files that exercise what only the POSIX backend has (permission
# bits, symbolic links, FIFOs, fork, signals, /proc, tmpfs mounts, the
# Python cross-checks), relative to tests/. The Windows build leaves them
# out; its own Win32*Test.cpp files and tests/win32/wine_integration.sh
# cover the Windows forms of the same duties.
set(KORVO_POSIX_ONLY_TESTS
  unit/blob/CMultiFieldBlobInteropTest.cpp
  unit/blob/CMultiFieldBlobMappedFileTest.cpp
  unit/config/CMainConfigDatabaseTest.cpp
  unit/config/MachineEncryptionTest.cpp
  unit/config/MachinePropertiesTest.cpp
  unit/session/CTicketCacheTest.cpp
  unit/formats/InspectFormatsCommandTest.cpp
  unit/formats/PkgFileTest.cpp
  unit/platform/InstallDirectoryTest.cpp
  unit/blob/InspectCommandTest.cpp
  unit/blob/RegistryCreationTest.cpp
  unit/blob/RegistryProcessTest.cpp
)
