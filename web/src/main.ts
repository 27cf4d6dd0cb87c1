import './tokens.css';
import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { initOverlayTitlebar } from './lib/titlebar';

const target = document.getElementById('app');
if (!target) throw new Error('no #app element to mount the page on');
mount(App, { target });
void initOverlayTitlebar();
