# The kernel extension's records and API routines compiled for user space:
# what the plug-ins, the MIDI driver and the driver-API client read of the
# shared memory and the request blocks (OSX records, API records and
# routines). The kernel-only parts of the API folder stay in the kernel build.
set(ORVEX_DRIVER_API_USER_SOURCES ${CMAKE_CURRENT_LIST_DIR}/APIDeviceInfo.cpp ${CMAKE_CURRENT_LIST_DIR}/AudioSM.cpp)
add_library(OrvexDriverAPI STATIC ${ORVEX_DRIVER_API_USER_SOURCES})
target_include_directories(OrvexDriverAPI PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../OSX)
target_link_libraries(OrvexDriverAPI PUBLIC OrvexSharedRecords KorvaneDriverAPIRecords PlatformCommon)
