import './lib/theme/theme.css';
import { mount } from 'svelte';
import App from './App.svelte';
import './pages/settings/cards';

mount(App, { target: document.getElementById('app')! });
