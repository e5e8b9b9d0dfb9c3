@echo off
rem vask command shim (Vaskel managed)
powershell -NoProfile -ExecutionPolicy Bypass -File "%~dp0vask.ps1" %*
