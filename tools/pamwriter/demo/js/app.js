document.getElementById('status').textContent = 'Script loaded from the package.';
