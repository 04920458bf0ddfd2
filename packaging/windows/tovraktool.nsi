; The installer of tovraktool for Windows (NSIS). makensis is given
;   -DBINDIR=<folder of tovraktool.exe and tovraktool-cli.exe>
;   -DOUTFILE=<installer to write>  -DICON=<tovraktool.ico>
;   -DVERSION=<the project's version, from CMake>
;
; The programs go into the user's own program folder, where no administrator is
; needed and where tovraktool.ini, kept in the folder the window starts in, can be
; written: the Start-menu entry starts the window there.
Unicode true
; The programs are 64-bit; so is the installer (it then runs where they run).
Target amd64-unicode
SetCompressor /SOLID lzma

!define PRODUCT "tovraktool"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "Software\${PRODUCT}" "InstallDir"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "tovraktool"
  SetOutPath "$INSTDIR"
  File "${BINDIR}/tovraktool.exe"
  File "${BINDIR}/tovraktool-cli.exe"
  ; The program's own manual, which F1 opens when ConstructionGuide.pdf is not there.
  File "${BINDIR}/tovraktool-manual.html"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  ; The shortcut starts the window in $INSTDIR (the output folder at this point).
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\tovraktool.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tovraktool.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\tovraktool.exe"
  Delete "$INSTDIR\tovraktool-cli.exe"
  Delete "$INSTDIR\tovraktool-manual.html"
  Delete "$INSTDIR\uninstall.exe"
  ; tovraktool.ini stays: it is the operator's, not the installer's.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${PRODUCT}"
SectionEnd
