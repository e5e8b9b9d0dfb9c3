Write-Host 'vask: this invite link is invalid, expired, or already used. Ask the person who sent it for a new one.' -ForegroundColor Red
