@echo off
rem Starts the update page on this computer and opens it in the browser.
powershell.exe -NoProfile -ExecutionPolicy Bypass -File "%~dp0serve.ps1" %*
