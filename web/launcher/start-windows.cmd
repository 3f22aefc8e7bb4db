@echo off
rem Starts the update page on this computer and opens it in the browser. When
rem it cannot start, the window stays open to show why.
powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0serve.ps1" %*
if errorlevel 1 pause
