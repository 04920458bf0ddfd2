// Resource identifiers of the Windows programs (resource scripts and C++ alike).
#pragma once

#define IDR_MAINFRAME 128
#define IDD_TOVRAKTOOL_DIALOG 102

#define IDC_STATIC_IMAGE 1052
#define IDC_EDIT_IMAGE 1053
#define IDC_BROWSE 1054
#define IDC_LOG 1055
#define IDC_BEGIN 1056
#define IDC_PORT 1057
#define IDC_EXIT 1058
#define IDC_VERIFY 1059
#define IDC_PROGRESS 1060
